#include "daemon/core/SecureChannels.hpp"

#include "daemon/core/TLSCertificateManager.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// What may cross the relay unsealed before the end-to-end session exists:
// the link's own traffic, never the phone's data.
bool isRelayLevel(WSAction action) {
    switch (action) {
    case WSAction::ping:
    case WSAction::pong:
    case WSAction::e2eKeyExchangeResponse:
    case WSAction::relayMachineOnline:
    case WSAction::relayMachineOffline:
    case WSAction::relayStreamFrame:
    case WSAction::relayNoClients: return true;
    default: return false;
    }
}

// A session's public key, signed with the TLS identity and followed by its
// certificate, so the phone can tie the key to the pinned certificate.
// Touches only thread-safe objects.
WSPacket::Payload signedKeyPayload(const E2ECrypto& session,
                                   const std::shared_ptr<TLSCertificateManager>& certificates) {
    WSPacket::Payload payload;
    auto publicKey = session.publicKeyBase64();
    payload["e2ePublicKey"] = publicKey;
    if (!certificates) return payload;
    auto signature = certificates->sign(asBytes(publicKey));
    if (!signature) return payload;
    payload["e2eKeySignature"] = base64Encode(*signature);
    if (auto certificate = certificates->certificateDER(); certificate && !certificate->empty())
        payload["tlsCertificate"] = base64Encode(*certificate);
    return payload;
}

asio::awaitable<WSPacket::Payload> lanKeyMaterial(std::shared_ptr<E2ECrypto> e2e,
                                                  std::shared_ptr<TLSCertificateManager> certificates,
                                                  std::string peerKey) {
    if (!e2e->deriveSharedSecret(peerKey)) co_return WSPacket::Payload{};
    co_return signedKeyPayload(*e2e, certificates);
}

}  // namespace

SecureChannels::SecureChannels(DaemonContext& daemon, std::shared_ptr<TLSCertificateManager> certificates)
    : daemon_(daemon),
      certificates_(std::move(certificates)),
      e2e_(std::make_shared<E2ECrypto>()),
      relayE2E_(std::make_shared<E2ECrypto>()),
      lanEnvelopes_(e2e_),
      relayEnvelopes_(relayE2E_) {}

SecureChannels::~SecureChannels() = default;

std::optional<SecureChannels::Opened> SecureChannels::open(WSPacket packet, const std::string& clientId) {
    std::optional<Opened> opened;
    opened.emplace(Opened{std::move(packet), false});
    // An envelope inside an envelope is opened again.
    while (opened->packet.action() == WSAction::e2eEncrypted) {
        auto inner = openEnvelope(opened->packet, clientId);
        if (!inner) return std::nullopt;
        opened.emplace(Opened{std::move(*inner), true});
    }
    return opened;
}

std::optional<WSPacket> SecureChannels::openEnvelope(const WSPacket& envelope, const std::string& clientId) {
    auto& opener = clientId == kRelayClientId ? relayEnvelopes_ : lanEnvelopes_;
    std::optional<WSPacket> inner;
    if (auto data = envelope.value("data")) {
        if (auto sealed = base64Decode(*data)) {
            auto opened = opener.open(*sealed);
            if (opened.outcome == EnvelopeOpener::Outcome::replayed) {
                daemon_.log("e2eEncrypted: dropped replayed packet from " + clientId);
                return std::nullopt;
            }
            if (opened.outcome == EnvelopeOpener::Outcome::opened) {
                try {
                    inner.emplace(WSPacket::decode(asText(opened.plaintext)));
                } catch (const std::exception&) {
                    // Logged below as an envelope that did not open.
                    inner.reset();
                }
            }
        }
    }
    if (!inner) daemon_.log("e2eEncrypted: failed to decrypt packet from " + clientId);
    return inner;
}

std::optional<std::string> SecureChannels::sealForRelay(const WSPacket& packet) const {
    if (!relayE2E_->isEstablished()) {
        if (isRelayLevel(packet.action())) return packet.encode();
        return std::nullopt;
    }
    // Once the session exists nothing goes to the relay in the clear: a
    // packet that cannot be sealed is dropped.
    // Sealed straight into the envelope's text: no sealed copy, no base64
    // copy, no second pass over the envelope.
    auto inner = packet.encode();
    auto size = E2ECrypto::sealedBase64Size(inner.size());
    return WSPacket::encodeWithOneValue(WSAction::e2eEncrypted, packet.id(), "data", size + 1,
                                        [&](char* at) { return relayE2E_->encryptBase64(asBytes(inner), at); });
}

std::optional<Bytes> SecureChannels::sealFrameForRelay(ByteView tag, ByteView body) const {
    if (!relayE2E_->isEstablished()) return std::nullopt;
    auto sealed = relayE2E_->encrypt(body);
    if (!sealed) return std::nullopt;
    Bytes message;
    message.reserve(tag.size() + sealed->size());
    message.insert(message.end(), tag.begin(), tag.end());
    message.insert(message.end(), sealed->begin(), sealed->end());
    return message;
}

std::optional<WSPacket::Payload> SecureChannels::acceptRelayKey(std::string_view peerKey) {
    relayE2E_->regenerateKeyPair();
    if (!relayE2E_->deriveSharedSecret(peerKey)) {
        daemon_.log("e2eKeyExchange: ECDH failed");
        return std::nullopt;
    }
    daemon_.log("e2eKeyExchange: relay E2E established");
    return signedKeyPayload(*relayE2E_, certificates_);
}

asio::awaitable<WSPacket::Payload> SecureChannels::lanKeyPayload(WSPacket authPacket, asio::any_io_executor blocking) {
    auto peerKey = authPacket.value("e2ePublicKey");
    if (!peerKey || peerKey->empty()) co_return WSPacket::Payload{};
    // RSA signing and the certificate read stay off the main actor and off
    // the server's strand.
    auto material = runOn(std::move(blocking), lanKeyMaterial(e2e_, certificates_, std::string(*peerKey)));
    co_return co_await std::move(material);
}

std::optional<std::string> SecureChannels::openText(std::string_view sealedBase64, const std::string& clientId) const {
    const E2ECrypto& crypto = clientId == kRelayClientId ? *relayE2E_ : *e2e_;
    return crypto.decryptString(sealedBase64);
}

}  // namespace bexil
