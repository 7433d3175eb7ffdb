// The LAN link: one pinned-TLS connection to the daemon's own server.
#include "shared/phone/ConnectionManager.hpp"

#include "shared/protocol/WSPacket.hpp"

namespace bexil::phone {

namespace asio = boost::asio;

// Reads host_ and port_ without checking them, so a caller must have tested both first, as the two
// opening methods do. With no stored pin the handshake may accept a certificate on first use;
// handleAuthSuccess then saves its fingerprint, and later targets carry it as the pin.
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
    WSPacket::Payload payload{{"token", *authToken_}, {"e2ePublicKey", e2e.publicKeyBase64()}};
    // The computer renews the secret of a phone it knows rather than adding one.
    if (auto identity = identity_.load()) payload.emplace("relayPhoneId", std::move(identity->phoneId));
    send(WSPacket(WSAction::auth, std::move(payload)));
}

// Tries the LAN first and falls back to the relay. Opening, failure and the kLanFallback timer
// compete through the shared flag: whichever sets it first decides the outcome, and the others
// then see it set.
void ConnectionManager::raceLANConnections() {
    if (!host_ || !port_) return;
    if (host_->empty()) {
        errorMessage = "Invalid WebSocket URL";
        return;
    }
    auto socket = PhoneSocket::create(services_.executor);
    auto resolved = std::make_shared<bool>(false);
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    // connection_ takes the socket only once it has opened, so until then the timer's strong copy
    // holds it.
    lanTimeoutTask_ = services_.clock->schedule(services_.executor, kLanFallback, [weak, socket, resolved] {
        auto self = weak.lock();
        // When another link is already up the flag stays unset, so a LAN socket that opens late
        // can still take over.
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
        // Before the outcome is decided a failure starts the relay; afterwards it counts as a loss
        // only if this socket is still the current connection, so a replaced socket cannot bring
        // down its successor.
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
    // The timeout or a failure has already handed over to the relay, so a late socket is closed.
    if (*resolved) {
        socket->close();
        return;
    }
    *resolved = true;
    lanTimeoutTask_.reset();
    // The LAN replaces a relay link that came up meanwhile, and pinging starts again below for the
    // new link.
    if (relayTask_) {
        closeRelay();
        pingTimer_.reset();
    }
    connection_ = socket;
    // The link counts as up from opening, before the daemon accepts the token. isReconnecting is
    // left alone because handleAuthSuccess still needs it to decide whether to call onReconnected.
    isConnected = true;
    isConnecting_ = false;
    reconnectAttempts_ = 0;
    reconnectInFlight_ = false;
    errorMessage.reset();
    connectionMode = ConnectionMode::lan;
    sendLANAuth();
    startPingTimer();
}

// Opens the LAN alone, with no fallback timer: a failure goes to handleConnectionLost, and
// isConnected waits for handleAuthSuccess.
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
    // Set before opening, because onFailed ignores a socket that is not the current connection.
    connection_ = socket;
    socket->open(lanTarget(), std::move(handlers));
}

void ConnectionManager::receiveLANMessage(bool binary, const std::string& data) {
    if (binary) {
        auto tag = tagOf(data);
        // Video frames go on whole, tag included, while a screenshot loses its four tag bytes
        // before decryption.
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
    // Binary data with any other tag also ends up here and is tried as a packet.
    try {
        handlePacket(WSPacket::decode(data), Link::lan);
    } catch (const std::exception&) {
        // Not a packet: dropped.
    }
}

// Both callers first check that the host has no pin, so a stored one is not replaced from there.
void ConnectionManager::savePin(const std::string& fingerprint, const std::string& host) {
    pinnedFingerprint = fingerprint;
    pins_.savePin(fingerprint, host);
}

}  // namespace bexil::phone
