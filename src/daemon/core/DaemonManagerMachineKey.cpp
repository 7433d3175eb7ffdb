// The machine key's public half in the backend, and its rotation on a
// paired phone's request.
#include <cctype>

#include "daemon/core/DaemonManager.hpp"
#include "daemon/core/MachineKeyStore.hpp"
#include "shared/util/Hex.hpp"
#include "shared/util/Json.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// PostgreSQL's hex text form of a byte string: "\x" and two lower-case
// digits per byte.
std::string encodedPublicKey(const Bytes& der) { return "\\x" + hexLower(der); }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The "public_key" of the first row, when there is a row and it has one.
std::optional<std::string> firstPublishedKey(const boost::json::value& answer) {
    if (!answer.is_array()) throw DecodingError("type mismatch: rows");
    std::optional<std::string> first;
    bool isFirst = true;
    for (const auto& row : answer.get_array()) {
        auto key = json::optionalString(json::requireObject(row, "row"), "public_key");
        if (isFirst) first = std::move(key);
        isFirst = false;
    }
    return first;
}

}  // namespace

asio::awaitable<void> DaemonManager::ensureMachinePublicKey(Uuid machineId) {
    auto self = shared_from_this();
    if (!machineKeyStore_) {
        try {
            machineKeyStore_ = std::make_shared<MachineKeyStore>(*keychain_, runtime_.actorContext().get_executor());
        } catch (const std::exception& error) {
            log(std::string("ensureMachinePublicKey: FAILED — ") + error.what());
            co_return;
        }
        log("ensureMachinePublicKey: created MachineKeyStore (backend=" + machineKeyStore_->backend() + ")");
    }
    auto store = machineKeyStore_;
    auto encoded = encodedPublicKey(store->publicKeyDER());

    std::optional<std::string> failure;
    bool upToDate = false;
    try {
        auto answer = co_await backend_->selectMachinePublicKeys(machineId);
        auto published = firstPublishedKey(answer);
        upToDate = published && equalIgnoringCase(*published, encoded);
        if (!upToDate) {
            boost::json::object params{{"p_machine_id", uuidUpper(machineId)}, {"p_public_key", encoded}};
            co_await backend_->registerMachinePublicKey(std::move(params));
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        log("ensureMachinePublicKey: FAILED — " + *failure);
    } else if (upToDate) {
        log("ensureMachinePublicKey: already up-to-date");
    } else {
        log("ensureMachinePublicKey: uploaded public key (" + std::to_string(store->publicKeyDER().size()) +
            " bytes) to Supabase");
    }
}

asio::awaitable<bool> DaemonManager::rotateMachineKeypair() {
    auto self = shared_from_this();
    if (!machineId_ || !ownerUserId_) {
        log("rotateMachineKeypair: no machine/user id");
        co_return false;
    }
    auto machineId = *machineId_;

    std::shared_ptr<MachineKeyStore> rotated;
    try {
        // Both stored keys go first; the running store keeps signing until
        // the new one replaces it.
        rotated = MachineKeyStore::rotate(*keychain_, runtime_.actorContext().get_executor());
    } catch (const std::exception& error) {
        log(std::string("rotateMachineKeypair: FAILED — ") + error.what());
        co_return false;
    }
    machineKeyStore_ = rotated;
    log("rotateMachineKeypair: keypair rotated (backend=" + rotated->backend() + ")");

    co_await ensureMachinePublicKey(machineId);

    auto session = co_await backend_->currentSession();
    if (!session) {
        log("rotateMachineKeypair: no session, cannot reconnect relay");
        co_return false;
    }
    auto identity = machineIdentity(session->userId);
    co_await relayClient_->connect(session->accessToken, std::move(identity));
    log("rotateMachineKeypair: relay reconnected with new identity");
    co_return true;
}

}  // namespace bexil
