// Packets from either link, and the check of the daemon's end-to-end key.
#include "shared/phone/ConnectionManager.hpp"

#include <boost/json.hpp>

#include "shared/crypto/KeyAnswerSignature.hpp"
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
        if (connectionMode == ConnectionMode::relay && !e2e.isEstablished()) {
            e2e.regenerateKeyPair();
            WSPacket exchange(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", e2e.publicKeyBase64()}});
            pendingKeyExchange_ = exchange.id();
            send(exchange);
        }
        return;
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
    // The phone's own sign-in opens the session, as its first sealed packet:
    // until then the daemon takes nothing else sealed.
    if (connectionMode == ConnectionMode::relay && authToken_)
        sendSealed(WSPacket(WSAction::auth, WSPacket::Payload{{"token", *authToken_}}).encode(), newUuidText());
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
    try {
        handlePacket(WSPacket::decode(asText(*opened)), link);
    } catch (const std::exception&) {
        // Not a packet inside: dropped.
    }
}

}  // namespace bexil::phone
