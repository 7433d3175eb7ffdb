#include "daemon/core/LanSessions.hpp"

#include "shared/crypto/E2ECrypto.hpp"

namespace bexil {

LanSessions::Session::Session(std::shared_ptr<E2ECrypto> session) : crypto(std::move(session)), opener(crypto) {}

void LanSessions::install(const std::string& clientId, std::shared_ptr<E2ECrypto> crypto) {
    auto session = std::make_shared<Session>(std::move(crypto));
    std::lock_guard lock(mutex_);
    sessions_.insert_or_assign(clientId, std::move(session));
}

void LanSessions::forget(const std::string& clientId) {
    std::shared_ptr<Session> gone;
    std::lock_guard lock(mutex_);
    if (auto found = sessions_.find(clientId); found != sessions_.end()) {
        // Released after the lock: an opening under way may hold it still.
        gone = std::move(found->second);
        sessions_.erase(found);
    }
}

std::shared_ptr<LanSessions::Session> LanSessions::find(const std::string& clientId) const {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(clientId);
    return found == sessions_.end() ? nullptr : found->second;
}

std::shared_ptr<const E2ECrypto> LanSessions::crypto(const std::string& clientId) const {
    auto session = find(clientId);
    return session ? session->crypto : nullptr;
}

LanSessions::Opened LanSessions::open(const WSPacket& packet, const std::string& clientId) {
    Opened opened;
    const WSPacket* current = &packet;
    // An envelope inside an envelope is opened again.
    while (current->action() == WSAction::e2eEncrypted) {
        auto sealed = EnvelopeOpener::sealedIn(*current);
        auto session = sealed ? find(clientId) : nullptr;
        EnvelopeOpener::Result result;
        if (session) {
            std::lock_guard lock(session->mutex);
            result = session->opener.open(*sealed, clock_.wallNow());
        }
        if (result.outcome != EnvelopeOpener::Outcome::opened) {
            opened.packet.reset();
            opened.sealed = false;
            opened.refusal = EnvelopeOpener::refusal(result.outcome, clientId);
            return opened;
        }
        opened.packet = std::move(result.packet);
        opened.sealed = true;
        current = &*opened.packet;
    }
    if (!opened.packet) opened.packet = packet;
    return opened;
}

}  // namespace bexil
