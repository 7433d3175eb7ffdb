// Packets from either link, and the check of the daemon's end-to-end key.
#include "shared/phone/ConnectionManager.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "shared/crypto/KeyAnswerSignature.hpp"
#include "shared/crypto/RelaySessionProof.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil::phone {

namespace asio = boost::asio;
namespace json = boost::json;

void ConnectionManager::notifyListeners(const WSPacket& packet) {
    if (onPacketReceived) onPacketReceived(packet);
    for (auto& [id, handler] : packetListeners) {
        if (handler) handler(packet);
    }
}

void ConnectionManager::handlePacket(const WSPacket& packet) {
    handlePacket(packet, connectionMode == ConnectionMode::relay ? Link::relay : Link::lan);
}

void ConnectionManager::handlePacket(const WSPacket& packet, Link link) {
    auto self = shared_from_this();
    switch (packet.action()) {
    case WSAction::workspaceScanResult:
        if (packet.value("git_missing") == "true") gitMissingOnMac = true;
        break;
    case WSAction::openclawStatus:
        if (auto installed = packet.value("installed")) openclawAvailable = *installed == "true";
        break;
    case WSAction::relayMachineOnline:
        isConnected = true;
        lastPongTime_ = services_.clock->now();
        // The computer has come (back) online: whatever key the phone holds
        // may be one the computer no longer has, so a new exchange starts.
        if (connectionMode == ConnectionMode::relay) startKeyExchange();
        return;
    case WSAction::relayMachineOffline:
        // The computer is gone and its key with it: what the app asks now
        // waits for the session with the computer that comes back.
        if (connectionMode == ConnectionMode::relay) {
            answerForRequestsOfOldKey();
            relaySession_ = RelaySession::none;
            proofTimer_.reset();
            pendingKeyExchange_.reset();
            e2e.regenerateKeyPair();
        }
        break;
    case WSAction::sudoRequest:
        if (onSudoRequest) onSudoRequest(packet);
        break;
    case WSAction::agentsDetected:
        if (auto agents = packet.value("agents")) {
            std::vector<AIEngineType> found;
            std::string_view rest = *agents;
            while (!rest.empty() || agents->empty()) {
                auto comma = rest.find(',');
                auto part = rest.substr(0, comma);
                if (auto engine = engineTypeFromRawValue(part)) found.push_back(*engine);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            detectedAgents = std::move(found);
        }
        break;
    case WSAction::slashCommandsDetected:
        if (auto commands = packet.value("commands")) {
            boost::system::error_code ec;
            auto parsed = json::parse(*commands, ec);
            if (ec || !parsed.is_array()) break;
            std::vector<std::map<std::string, std::string>> list;
            bool ok = true;
            for (const auto& item : parsed.as_array()) {
                if (!item.is_object()) {
                    ok = false;
                    break;
                }
                std::map<std::string, std::string> entry;
                for (const auto& member : item.as_object()) {
                    if (!member.value().is_string()) {
                        ok = false;
                        break;
                    }
                    entry[std::string(member.key())] = std::string(member.value().as_string());
                }
                if (!ok) break;
                list.push_back(std::move(entry));
            }
            if (ok) detectedSlashCommands = std::move(list);
        }
        break;
    case WSAction::e2eEncrypted: unwrap(packet, link); return;
    case WSAction::e2eKeyExchangeResponse:
        // The daemon answers with the id of the request; anything else is
        // not the answer to this phone's exchange, however it came.
        if (pendingKeyExchange_ && packet.id() == *pendingKeyExchange_) handleKeyExchangeResponse(packet);
        return;
    case WSAction::auth:
    case WSAction::pong:
        lastPongTime_ = services_.clock->now();
        if (lastPingTime_) latency = std::chrono::duration<double>(*lastPongTime_ - *lastPingTime_).count();
        return;
    case WSAction::authSuccess:
        if (link == Link::lan) return handleAuthSuccess(packet);
        // The daemon says "auth:success" on the LAN only: one through the
        // relay is the relay's own, and key material in it an attempt to
        // stand in for the daemon.
        if (packet.value("e2ePublicKey")) reject();
        return;
    case WSAction::authFail:
        // Through the relay only the daemon's sealed verdict says so.
        if (link == Link::relay) return;
        isConnected = false;
        errorMessage = "authentication failed";
        disconnect();
        return;
    case WSAction::error: {
        std::string text(packet.value("message").value_or(""));
        if (text.find("Unknown action") == std::string::npos) errorMessage = text;
        break;
    }
    default: break;
    }
    notifyListeners(packet);
}

void ConnectionManager::handleAuthSuccess(const WSPacket& packet) {
    bool wasReconnecting = isReconnecting;
    isConnected = true;
    isConnecting_ = false;
    isReconnecting = false;
    reconnectAttempts_ = 0;
    reconnectInFlight_ = false;
    errorMessage.reset();
    lastPongTime_ = services_.clock->now();
    // The secret this phone proves itself with through the relay later.
    if (auto id = packet.value("relayPhoneId"))
        if (auto secret = packet.value("relayPhoneSecret")) identity_.save(*id, *secret);
    // The pin is what the handshake met, not what the daemon says it is.
    if (host_ && !pins_.loadPin(*host_)) {
        if (auto seen = handshakeFingerprint()) savePin(*seen, *host_);
    }
    if (auto key = packet.value("e2ePublicKey"); key && e2e.deriveSharedSecret(*key)) {
        auto signature = packet.value("e2eKeySignature");
        auto certificate = packet.value("tlsCertificate");
        bool complete = signature && certificate && host_;
        bool verified = complete && verifyE2EIdentity(*key, *signature, *certificate, *host_);
        if (!verified && (connectionMode == ConnectionMode::relay || complete)) {
            // A daemon whose key its own certificate does not vouch for is not the one we pinned.
            reject();
            return;
        }
    }
    if (wasReconnecting && onReconnected) onReconnected();
}

void ConnectionManager::handleKeyExchangeResponse(const WSPacket& packet) {
    auto key = packet.value("e2ePublicKey");
    if (!key || !e2e.deriveSharedSecret(*key)) return;
    // Answered: a second answer to the same request sets nothing.
    pendingKeyExchange_.reset();
    auto signature = packet.value("e2eKeySignature");
    auto certificate = packet.value("tlsCertificate");
    if (!signature || !certificate) return reject();
    std::optional<std::string> pin = host_ ? pins_.loadPin(*host_) : std::nullopt;
    if (connectionMode == ConnectionMode::lan && host_ && !pin) {
        // First use on the LAN: the handshake's certificate is the pin the
        // answer's certificate must match.
        if (auto seen = handshakeFingerprint()) {
            savePin(*seen, *host_);
            pin = seen;
        }
    }
    if ((connectionMode == ConnectionMode::lan && host_) || pin) {
        // With a pin, the relay's answer must come from the certificate met on the LAN.
        if (!verifyE2EIdentity(*key, *signature, *certificate, *host_)) return reject();
    } else {
        // Without one, any certificate would do: the machine key, which
        // the relay does not hold, must vouch for the answer.
        auto signatureBytes = base64Decode(*signature);
        auto der = base64Decode(*certificate);
        if (!signatureBytes || !der || !verifyPssSignature(*der, *key, *signatureBytes) ||
            !signedByMachine(packet, *key))
            return reject();
    }
    if (connectionMode == ConnectionMode::relay) sendRelayProof(*key);
}

void ConnectionManager::startKeyExchange() {
    answerForRequestsOfOldKey();
    relaySession_ = RelaySession::none;
    relayReplay_.reset();
    proofTimer_.reset();
    e2e.regenerateKeyPair();
    WSPacket exchange(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", e2e.publicKeyBase64()}});
    pendingKeyExchange_ = exchange.id();
    send(exchange);
}

// The phone's first sealed packet, and the only one until the daemon has
// answered it: a MAC over both keys of this exchange by the claimed
// pairing's secret or the phone's own, beside the owner's token.
void ConnectionManager::sendRelayProof(std::string_view daemonKey) {
    WSPacket::Payload payload;
    if (authToken_) payload.emplace("token", *authToken_);
    proofKey_.clear();
    if (pairingKey_) {
        proofKey_ = *pairingKey_;
    } else if (auto identity = identity_.load()) {
        proofKey_ = std::move(identity->secret);
        payload.emplace("phoneId", std::move(identity->phoneId));
    }
    sessionDaemonKey_ = std::string(daemonKey);
    // Without a secret the daemon refuses, and says what to do.
    if (!proofKey_.empty())
        payload.emplace("proof", RelaySessionProof::macBase64(RelaySessionProof::Side::phone, proofKey_,
                                                              e2e.publicKeyBase64(), sessionDaemonKey_));
    relaySession_ = RelaySession::awaitingDaemonProof;
    sendSealed(WSPacket(WSAction::auth, std::move(payload)).encode(), newUuidText());
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    auto daemonPublicKey = sessionDaemonKey_;
    proofTimer_ = services_.clock->schedule(services_.executor, kDaemonProofTimeout, [weak, daemonPublicKey] {
        auto self = weak.lock();
        if (!self || self->relaySession_ != RelaySession::awaitingDaemonProof ||
            self->sessionDaemonKey_ != daemonPublicKey)
            return;
        self->dropRelaySession("The computer behind the relay did not answer the phone's proof");
    });
}

void ConnectionManager::handleRelayVerdict(const WSPacket& packet) {
    if (packet.action() == WSAction::authFail) {
        auto reason = packet.value("reason");
        dropRelaySession(reason ? std::string(*reason) : std::string("authentication failed"));
        return;
    }
    if (packet.action() != WSAction::authSuccess) return;
    auto proof = packet.value("proof");
    if (!proof || proofKey_.empty() ||
        !RelaySessionProof::matches(*proof, RelaySessionProof::Side::daemon, proofKey_, e2e.publicKeyBase64(),
                                    sessionDaemonKey_)) {
        dropRelaySession(kDaemonUnproven);
        return;
    }
    proofTimer_.reset();
    relaySession_ = RelaySession::proven;
    if (auto id = packet.value("phoneId")) {
        // First contact: the pairing is spent, the phone's own secret proves it from now on.
        if (auto secret = packet.value("phoneSecret"); secret && identity_.save(*id, *secret)) pairingKey_.reset();
    }
    bool wasReconnecting = isReconnecting;
    isReconnecting = false;
    errorMessage.reset();
    releaseHeldRequests();
    if (wasReconnecting && onReconnected) onReconnected();
}

void ConnectionManager::dropRelaySession(std::string_view why) {
    errorMessage = std::string(why);
    relaySession_ = RelaySession::none;
    relayReplay_.reset();
    proofTimer_.reset();
    pendingKeyExchange_.reset();
    // Nothing more is sealed or opened with this key.
    e2e.regenerateKeyPair();
    auto held = std::move(heldForProof_);
    heldForProof_.clear();
    for (auto& request : held) refuseRequest(request.id, "Not sent: " + std::string(why));
}

bool ConnectionManager::signedByMachine(const WSPacket& answer, std::string_view daemonKey) const {
    auto signature = answer.value("machineKeySignature");
    if (!signature || !machineKey_) return false;
    auto signatureBytes = base64Decode(*signature);
    if (!signatureBytes) return false;
    auto text = keyAnswerSignedText(e2e.publicKeyBase64(), daemonKey);
    return verifyP256Signature(*machineKey_, asBytes(text), *signatureBytes);
}

bool ConnectionManager::verifyE2EIdentity(std::string_view publicKey, std::string_view signature,
                                          std::string_view certificate, const std::string& host) const {
    auto signatureBytes = base64Decode(signature);
    auto der = base64Decode(certificate);
    if (!signatureBytes || !der) return false;
    auto pin = pins_.loadPin(host);
    if (pin && *pin != certificateFingerprint(*der)) return false;
    return verifyPssSignature(*der, publicKey, *signatureBytes);
}

void ConnectionManager::reject() {
    errorMessage = std::string(kRejected);
    disconnect();
}

std::optional<std::string> ConnectionManager::handshakeFingerprint() const {
    if (!connection_ || connection_->peerCertificate().empty()) return std::nullopt;
    return certificateFingerprint(connection_->peerCertificate());
}

void ConnectionManager::unwrap(const WSPacket& packet, Link link) {
    auto data = packet.value("data");
    if (!data) return;
    auto sealed = base64Decode(*data);
    if (!sealed) return;
    auto opened = e2e.decrypt(*sealed);
    if (!opened) return;
    std::optional<WSPacket> inner;
    try {
        inner.emplace(WSPacket::decode(asText(*opened)));
    } catch (const std::exception&) {
        // Not a packet inside: dropped.
        return;
    }
    if (link == Link::relay) {
        auto verdict = relayReplay_.admit(ByteView(*sealed).first(std::min(sealed->size(), ReplayHorizon::kNonceSize)),
                                          inner->timestamp(), services_.clock->wallNow());
        if (verdict != ReplayHorizon::Verdict::fresh) return;
        // Until the daemon has proven itself, its verdict is all that is taken.
        if (relaySession_ != RelaySession::proven) {
            if (relaySession_ == RelaySession::awaitingDaemonProof) handleRelayVerdict(*inner);
            return;
        }
        // The verdict came; another one changes nothing.
        if (inner->action() == WSAction::authSuccess || inner->action() == WSAction::authFail) return;
        // Answered: a later key need not answer for it.
        auto answered = std::find_if(awaitingAnswer_.begin(), awaitingAnswer_.end(),
                                     [&](const SealedRequest& request) { return request.id == inner->id(); });
        if (answered != awaitingAnswer_.end()) awaitingAnswer_.erase(answered);
    }
    handlePacket(*inner, link);
}

}  // namespace bexil::phone
