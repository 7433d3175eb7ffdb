#include "daemon/core/EnvelopeOpener.hpp"

#include "shared/crypto/E2ECrypto.hpp"
#include "shared/util/Base64.hpp"

namespace bexil {

EnvelopeOpener::EnvelopeOpener(std::shared_ptr<const E2ECrypto> session, std::size_t capacity)
    : session_(std::move(session)), window_(capacity) {}

std::optional<Bytes> EnvelopeOpener::sealedIn(const WSPacket& envelope) {
    auto data = envelope.value("data");
    return data ? base64Decode(*data) : std::nullopt;
}

std::string EnvelopeOpener::refusal(Outcome outcome, std::string_view clientId) {
    const std::string from(clientId);
    switch (outcome) {
    case Outcome::replayed: return "e2eEncrypted: dropped replayed packet from " + from;
    case Outcome::outsideHorizon:
        return "e2eEncrypted: dropped packet from " + from + " sealed outside the replay horizon";
    case Outcome::opened:
    case Outcome::failed: break;
    }
    return "e2eEncrypted: failed to decrypt packet from " + from;
}

EnvelopeOpener::Result EnvelopeOpener::open(ByteView sealed, Timestamp now) {
    auto plain = session_->decrypt(sealed);
    if (!plain) return {};
    std::optional<WSPacket> packet;
    try {
        packet.emplace(WSPacket::decode(asText(*plain)));
    } catch (const std::exception&) {
        // Sealed, but no packet: it opens nothing.
        return {};
    }
    // The key changes outside the opener (a key exchange, a LAN sign-in on
    // another thread); nonces seen under an earlier key say nothing about
    // this one. The probe no longer opening is how the change shows.
    if (!keyProbe_ || !session_->decrypt(*keyProbe_)) {
        window_.reset();
        keyProbe_ = session_->encrypt({});
    }
    switch (window_.admit(sealed.first(E2ECrypto::kNonceSize), packet->timestamp(), now)) {
    case ReplayHorizon::Verdict::fresh: return {Outcome::opened, std::move(packet)};
    case ReplayHorizon::Verdict::replayed: return {Outcome::replayed, std::nullopt};
    case ReplayHorizon::Verdict::outsideHorizon: return {Outcome::outsideHorizon, std::nullopt};
    }
    return {};
}

}  // namespace bexil
