#include "shared/phone/ConnectionManager.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "shared/util/Base64.hpp"

namespace bexil::phone {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// What may travel unsealed through the relay: the link itself and the key exchange.
bool isLinkLevel(WSAction action) {
    return action == WSAction::auth || action == WSAction::e2eEncrypted || action == WSAction::e2eKeyExchange ||
           action == WSAction::ping || action == WSAction::pong;
}

// Once the session is sealed, only these may still arrive plain from the relay.
bool mayArrivePlainFromRelay(WSAction action) {
    switch (action) {
    case WSAction::e2eEncrypted:
    case WSAction::e2eKeyExchangeResponse:
    case WSAction::ping:
    case WSAction::pong:
    case WSAction::relayMachineOnline:
    case WSAction::relayMachineOffline:
    case WSAction::relayNoClients: return true;
    default: return false;
    }
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost") return true;
    std::string bare(host);
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(bare, ec);
    return !ec && address.is_loopback();
}

std::string_view tagOf(const std::string& data) {
    return data.size() >= 4 ? std::string_view(data).substr(0, 4) : std::string_view();
}

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

std::shared_ptr<ConnectionManager> ConnectionManager::create(Services services) {
    return std::shared_ptr<ConnectionManager>(new ConnectionManager(std::move(services)));
}

ConnectionManager::ConnectionManager(Services services) : services_(std::move(services)), pins_(services_.keychain) {}

ConnectionManager::~ConnectionManager() {
    if (connection_) connection_->close();
    if (relayTask_) relayTask_->close();
}

void ConnectionManager::addPacketListener(const std::string& id, std::function<void(const WSPacket&)> handler) {
    packetListeners[id] = std::move(handler);
}

void ConnectionManager::removePacketListener(const std::string& id) { packetListeners.erase(id); }

bool ConnectionManager::isReady() const {
    return isConnected && (connectionMode != ConnectionMode::relay || e2e.isEstablished());
}

asio::awaitable<bool> ConnectionManager::waitUntilReady(double timeoutSeconds) {
    auto self = shared_from_this();
    auto deadline = services_.clock->now() +
                    std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(timeoutSeconds));
    while (services_.clock->now() < deadline) {
        if (isReady()) co_return true;
        co_await sleepFor(*services_.clock, std::chrono::milliseconds(100));
    }
    co_return isReady();
}

void ConnectionManager::connect(std::optional<std::string> host, std::uint16_t port, std::string token) {
    if (isConnecting_ || isConnected) return;
    isConnecting_ = true;
    lanTimeoutTask_.reset();
    if (connection_) connection_->close();
    connection_.reset();
    closeRelay();
    reconnectTimer_.reset();
    authToken_ = std::move(token);
    port_ = port;
    reconnectAttempts_ = 0;
    errorMessage.reset();
    if (host) {
        host_ = std::move(*host);
        raceLANConnections();
    } else {
        startRelay();
    }
}

void ConnectionManager::connectLAN(std::string host, std::uint16_t port, std::string token) {
    host_ = std::move(host);
    port_ = port;
    authToken_ = std::move(token);
    reconnectAttempts_ = 0;
    errorMessage.reset();
    openLANConnection();
}

void ConnectionManager::connectRelay(std::string token) {
    authToken_ = std::move(token);
    reconnectAttempts_ = 0;
    errorMessage.reset();
    startRelay();
}

asio::awaitable<void> ConnectionManager::refreshToken() {
    if (!services_.currentAccessToken) co_return;
    try {
        auto token = co_await services_.currentAccessToken();
        if (token) authToken_ = std::move(token);
    } catch (const std::exception&) {
        // The stored token stays.
    }
}

asio::awaitable<void> ConnectionManager::resumeConnection() {
    auto self = shared_from_this();
    if (isConnected || isConnecting_) co_return;
    co_await refreshToken();
    if (!authToken_ || !port_) co_return;
    isReconnecting = true;
    reconnectAttempts_ = 0;
    errorMessage.reset();
    if (host_)
        raceLANConnections();
    else
        startRelay();
}

void ConnectionManager::closeRelay() {
    if (relayTask_) relayTask_->close();
    relayTask_.reset();
}

void ConnectionManager::disconnect() {
    reconnectTimer_.reset();
    lanTimeoutTask_.reset();
    pingTimer_.reset();
    lastPingTime_.reset();
    lastPongTime_.reset();
    if (connection_) connection_->close();
    connection_.reset();
    closeRelay();
    isConnected = false;
    isConnecting_ = false;
    isReconnecting = false;
    connectionMode = ConnectionMode::disconnected;
    e2e.regenerateKeyPair();
}

void ConnectionManager::send(const WSPacket& packet) {
    std::string bytes;
    try {
        bytes = packet.encode();
    } catch (const std::exception&) {
        return;
    }
    if (connectionMode != ConnectionMode::relay) {
        sendLAN(std::move(bytes));
        return;
    }
    if (isLinkLevel(packet.action())) {
        sendRelay(std::move(bytes));
        return;
    }
    // Never unsealed through the relay: without a session key the packet is dropped.
    auto sealed = e2e.encrypt(asBytes(bytes));
    if (!sealed) return;
    WSPacket wrapper(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*sealed)}}, packet.id());
    sendRelay(wrapper.encode());
}

void ConnectionManager::sendLAN(std::string bytes) {
    if (connection_) connection_->sendText(std::move(bytes));
}

void ConnectionManager::sendRelay(std::string text) {
    if (relayTask_) relayTask_->sendText(std::move(text));
}

// --- LAN link ---

PhoneSocket::Target ConnectionManager::lanTarget() const {
    PhoneSocket::Target target;
    target.host = *host_;
    target.port = *port_;
    target.tls = true;
    target.pin = host_->empty() ? std::nullopt : pins_.loadPin(*host_);
    target.trustOnFirstUse = true;
    return target;
}

void ConnectionManager::sendLANAuth() {
    if (!authToken_) return;
    send(WSPacket(WSAction::auth, WSPacket::Payload{{"token", *authToken_}, {"e2ePublicKey", e2e.publicKeyBase64()}}));
}

void ConnectionManager::raceLANConnections() {
    if (!host_ || !port_) return;
    if (host_->empty()) {
        errorMessage = "Invalid WebSocket URL";
        return;
    }
    auto socket = PhoneSocket::create(services_.executor);
    auto resolved = std::make_shared<bool>(false);
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    lanTimeoutTask_ = services_.clock->schedule(services_.executor, kLanFallback, [weak, socket, resolved] {
        auto self = weak.lock();
        if (!self || *resolved || self->isConnected) return;
        *resolved = true;
        socket->close();
        self->connection_.reset();
        self->startRelay();
    });
    PhoneSocket::Handlers handlers;
    // The socket holds its handlers, so they hold it weakly.
    std::weak_ptr<PhoneSocket> weakSocket = socket;
    handlers.onOpen = [weak, weakSocket, resolved] {
        auto self = weak.lock();
        auto opened = weakSocket.lock();
        if (self && opened) self->completeLANConnection(opened, resolved);
    };
    handlers.onMessage = [weak](bool binary, std::string data) {
        if (auto self = weak.lock()) self->receiveLANMessage(binary, data);
    };
    handlers.onFailed = [weak, weakSocket, resolved] {
        auto self = weak.lock();
        auto socket = weakSocket.lock();
        if (!self || !socket) return;
        if (!*resolved) {
            // Refused certificate or no daemon: the relay is the way in.
            if (self->isConnected) return;
            *resolved = true;
            self->lanTimeoutTask_.reset();
            self->connection_.reset();
            self->startRelay();
        } else if (self->connection_ == socket) {
            self->handleConnectionLost();
        }
    };
    socket->open(lanTarget(), std::move(handlers));
}

void ConnectionManager::completeLANConnection(const std::shared_ptr<PhoneSocket>& socket,
                                              const std::shared_ptr<bool>& resolved) {
    if (*resolved) {
        socket->close();
        return;
    }
    *resolved = true;
    lanTimeoutTask_.reset();
    if (relayTask_) {
        closeRelay();
        pingTimer_.reset();
    }
    connection_ = socket;
    isConnected = true;
    isConnecting_ = false;
    reconnectAttempts_ = 0;
    errorMessage.reset();
    connectionMode = ConnectionMode::lan;
    sendLANAuth();
    startPingTimer();
}

void ConnectionManager::openLANConnection() {
    if (!host_ || !port_) return;
    if (host_->empty()) {
        errorMessage = "Invalid WebSocket URL";
        return;
    }
    if (connection_) connection_->close();
    auto socket = PhoneSocket::create(services_.executor);
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    PhoneSocket::Handlers handlers;
    handlers.onOpen = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->connectionMode = ConnectionMode::lan;
        self->sendLANAuth();
        self->startPingTimer();
    };
    handlers.onMessage = [weak](bool binary, std::string data) {
        if (auto self = weak.lock()) self->receiveLANMessage(binary, data);
    };
    std::weak_ptr<PhoneSocket> weakSocket = socket;
    handlers.onFailed = [weak, weakSocket] {
        auto self = weak.lock();
        auto socket = weakSocket.lock();
        if (self && socket && self->connection_ == socket) self->handleConnectionLost();
    };
    connection_ = socket;
    socket->open(lanTarget(), std::move(handlers));
}

void ConnectionManager::receiveLANMessage(bool binary, const std::string& data) {
    if (binary) {
        auto tag = tagOf(data);
        if (tag == "H264") {
            if (onStreamFrameReceived) onStreamFrameReceived(toBytes(data));
            return;
        }
        if (tag == "SCRN") {
            Bytes rest = toBytes(std::string_view(data).substr(4));
            auto opened = e2e.decrypt(rest);
            if (onScreenshotReceived) onScreenshotReceived(opened ? *opened : rest);
            return;
        }
    }
    try {
        handlePacket(WSPacket::decode(data));
    } catch (const std::exception&) {
        // Not a packet: dropped.
    }
}

void ConnectionManager::savePin(const std::string& fingerprint, const std::string& host) {
    pinnedFingerprint = fingerprint;
    pins_.savePin(fingerprint, host);
}

// --- Relay link ---

void ConnectionManager::startRelay() {
    closeRelay();
    asio::co_spawn(services_.executor, openRelay(), asio::detached);
}

asio::awaitable<void> ConnectionManager::openRelay() {
    auto self = shared_from_this();
    co_await refreshToken();
    if (!authToken_) {
        isConnecting_ = false;
        co_return;
    }
    auto url = boost::urls::parse_uri(services_.relayURL);
    bool valid = url.has_value() && url->has_authority() && !url->host().empty();
    bool tls = valid && url->scheme() == "wss";
    // Plain ws:// only to this machine: the token must not cross a network in the clear.
    if (valid && !tls) valid = url->scheme() == "ws" && isLoopbackHost(url->host());
    if (!valid) {
        errorMessage = "Invalid relay URL";
        isConnecting_ = false;
        co_return;
    }
    PhoneSocket::Target target;
    target.host = std::string(url->encoded_host_address());
    if (target.host.size() > 2 && target.host.front() == '[')
        target.host = target.host.substr(1, target.host.size() - 2);
    target.port = url->has_port() ? url->port_number() : (tls ? 443 : 80);
    target.path = url->encoded_resource().empty() ? "/" : std::string(url->encoded_resource());
    target.tls = tls;

    auto socket = PhoneSocket::create(services_.executor);
    relayTask_ = socket;
    relayAnswered_ = false;
    std::weak_ptr<ConnectionManager> weak = self;
    PhoneSocket::Handlers handlers;
    std::weak_ptr<PhoneSocket> weakSocket = socket;
    handlers.onMessage = [weak, weakSocket](bool binary, std::string data) {
        auto owner = weak.lock();
        auto socket = weakSocket.lock();
        if (!owner || !socket || owner->relayTask_ != socket) return;
        owner->receiveRelayMessage(binary, data);
    };
    handlers.onFailed = [weak, weakSocket] {
        auto owner = weak.lock();
        auto socket = weakSocket.lock();
        if (owner && socket && owner->relayTask_ == socket) owner->handleConnectionLost();
    };
    socket->open(target, std::move(handlers));
    json::object frame{{"action", "auth"}, {"token", *authToken_}, {"role", "client"}};
    socket->sendText(json::serialize(frame));
    connectionMode = ConnectionMode::relay;
}

// The relay refuses a login by closing the socket, so the link counts as up
// only once something has come back through it.
void ConnectionManager::markRelayUp() {
    if (relayAnswered_) return;
    relayAnswered_ = true;
    if (isConnected) return;
    isConnected = true;
    isConnecting_ = false;
    reconnectAttempts_ = 0;
    errorMessage.reset();
    startPingTimer();
}

void ConnectionManager::receiveRelayMessage(bool binary, const std::string& data) {
    markRelayUp();
    if (!binary) {
        try {
            auto packet = WSPacket::decode(data);
            if (e2e.isEstablished() && !mayArrivePlainFromRelay(packet.action())) return;
            handlePacket(packet);
        } catch (const std::exception&) {
            // Not a packet: dropped.
        }
        return;
    }
    auto tag = tagOf(data);
    if (tag == "H264" || tag == "SCRN") {
        Bytes rest = toBytes(std::string_view(data).substr(4));
        auto opened = e2e.decrypt(rest);
        if (tag == "H264") {
            if (!onStreamFrameReceived) return;
            if (!opened) return onStreamFrameReceived(toBytes(data));
            Bytes frame = toBytes("H264");
            frame.insert(frame.end(), opened->begin(), opened->end());
            onStreamFrameReceived(frame);
        } else if (onScreenshotReceived) {
            onScreenshotReceived(opened ? *opened : rest);
        }
        return;
    }
    if (onStreamFrameReceived) onStreamFrameReceived(toBytes(data));
}

// --- Incoming packets ---

void ConnectionManager::notifyListeners(const WSPacket& packet) {
    if (onPacketReceived) onPacketReceived(packet);
    for (auto& [id, handler] : packetListeners) {
        if (handler) handler(packet);
    }
}

void ConnectionManager::handlePacket(const WSPacket& packet) {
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
            send(WSPacket(WSAction::e2eKeyExchange, WSPacket::Payload{{"e2ePublicKey", e2e.publicKeyBase64()}}));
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
    case WSAction::e2eEncrypted: unwrap(packet); return;
    case WSAction::e2eKeyExchangeResponse: handleKeyExchangeResponse(packet); return;
    case WSAction::auth:
    case WSAction::pong:
        lastPongTime_ = services_.clock->now();
        if (lastPingTime_) latency = std::chrono::duration<double>(*lastPongTime_ - *lastPingTime_).count();
        return;
    case WSAction::authSuccess: handleAuthSuccess(packet); return;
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
    errorMessage.reset();
    lastPongTime_ = services_.clock->now();
    auto fingerprint = packet.value("fingerprint");
    if (fingerprint && host_ && !pins_.loadPin(*host_)) savePin(std::string(*fingerprint), *host_);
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
    auto signature = packet.value("e2eKeySignature");
    auto certificate = packet.value("tlsCertificate");
    if (!signature || !certificate) return reject();
    std::optional<std::string> pin = host_ ? pins_.loadPin(*host_) : std::nullopt;
    if ((connectionMode == ConnectionMode::lan && host_) || pin) {
        // With a pin, the relay's answer must come from the certificate met on the LAN.
        if (!verifyE2EIdentity(*key, *signature, *certificate, *host_)) return reject();
        if (connectionMode == ConnectionMode::lan && !pin) {
            if (auto der = base64Decode(*certificate)) savePin(certificateFingerprint(*der), *host_);
        }
        return;
    }
    auto signatureBytes = base64Decode(*signature);
    auto der = base64Decode(*certificate);
    if (!signatureBytes || !der || !verifyPssSignature(*der, *key, *signatureBytes)) reject();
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

void ConnectionManager::unwrap(const WSPacket& packet) {
    auto data = packet.value("data");
    if (!data) return;
    auto sealed = base64Decode(*data);
    if (!sealed) return;
    auto opened = e2e.decrypt(*sealed);
    if (!opened) return;
    try {
        handlePacket(WSPacket::decode(asText(*opened)));
    } catch (const std::exception&) {
        // Not a packet inside: dropped.
    }
}

// --- Ping, loss and reconnect ---

void ConnectionManager::startPingTimer() {
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    pingTimer_ = services_.clock->schedule(services_.executor, kPingPeriod, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->startPingTimer();
        self->pingTick();
    });
}

void ConnectionManager::pingTick() {
    auto now = services_.clock->now();
    if (lastPingTime_ && (!lastPongTime_ || *lastPongTime_ < *lastPingTime_)) {
        if (now - *lastPingTime_ > kDeadLink) handleConnectionLost();
        return;
    }
    lastPingTime_ = now;
    send(WSPacket(WSAction::ping));
}

void ConnectionManager::handleConnectionLost() {
    if (!isConnected && !isConnecting_ && reconnectAttempts_ != 0) return;
    isConnected = false;
    isConnecting_ = false;
    if (connection_) connection_->close();
    connection_.reset();
    closeRelay();
    pingTimer_.reset();
    scheduleReconnect();
}

void ConnectionManager::scheduleReconnect() {
    if (reconnectAttempts_ == maxReconnectAttempts) {
        errorMessage = "connection lost after " + std::to_string(maxReconnectAttempts) + " attempts";
        isReconnecting = false;
        return;
    }
    isReconnecting = true;
    ++reconnectAttempts_;
    auto delay = std::min<Clock::Duration>(std::chrono::seconds(2) * std::min<std::int64_t>(reconnectAttempts_, 30),
                                           kReconnectCap);
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    reconnectTimer_ = services_.clock->schedule(services_.executor, delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        asio::co_spawn(
            self->services_.executor,
            [self]() -> asio::awaitable<void> {
                co_await self->refreshToken();
                if (self->host_)
                    self->raceLANConnections();
                else
                    self->startRelay();
            },
            asio::detached);
    });
}

}  // namespace bexil::phone
