/*
 * Opens, resumes and ends the phone's link, and decides how each outgoing packet travels. A packet
 * on the LAN goes straight to the socket; on the relay it goes plain if its action allows, sealed
 * if the session is proven, and otherwise waits in heldForProof_. Sealed requests then move to
 * awaitingAnswer_, from which a key change either queues them again or refuses them. The
 * connection mode and relaySession_ steer all of this, so they must be right before send() is
 * called.
 */
#include "shared/phone/ConnectionManager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shared/crypto/RelaySessionProof.hpp"
#include "shared/phone/RelayPacketRules.hpp"
#include "shared/util/Base64.hpp"

namespace bexil::phone {

namespace asio = boost::asio;

std::shared_ptr<ConnectionManager> ConnectionManager::create(Services services) {
    // The constructor is private, so make_shared cannot reach it. The coroutines call
    // shared_from_this(), which needs the object to be owned by a shared_ptr.
    return std::shared_ptr<ConnectionManager>(new ConnectionManager(std::move(services)));
}

ConnectionManager::ConnectionManager(Services services)
    : services_(std::move(services)), pins_(services_.keychain), identity_(services_.keychain) {}

ConnectionManager::~ConnectionManager() {
    if (connection_) connection_->close();
    if (relayTask_) relayTask_->close();
}

void ConnectionManager::addPacketListener(const std::string& id, std::function<void(const WSPacket&)> handler) {
    packetListeners[id] = std::move(handler);
}

void ConnectionManager::removePacketListener(const std::string& id) { packetListeners.erase(id); }

bool ConnectionManager::isReady() const {
    // The LAN needs only the connection; a relay link that is up still does not count until the
    // daemon has proven itself.
    return isConnected && (connectionMode != ConnectionMode::relay || relaySessionProven());
}

asio::awaitable<bool> ConnectionManager::waitUntilReady(double timeoutSeconds) {
    // Keeps the manager alive while the coroutine is suspended.
    auto self = shared_from_this();
    auto deadline = services_.clock->now() +
                    std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(timeoutSeconds));
    while (services_.clock->now() < deadline) {
        if (isReady()) co_return true;
        co_await sleepFor(*services_.clock, std::chrono::milliseconds(100));
    }
    // Looks once more, as the link may have become ready during the last sleep. A timeout of zero
    // skips the loop and gives the present state.
    co_return isReady();
}

void ConnectionManager::connect(std::optional<std::string> host, std::uint16_t port, std::string token) {
    // A call during an attempt or on a live link changes nothing, not even the token; disconnect()
    // clears both flags.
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
    reconnectInFlight_ = false;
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
    reconnectInFlight_ = false;
    errorMessage.reset();
    openLANConnection();
}

void ConnectionManager::connectRelay(std::string token) {
    authToken_ = std::move(token);
    reconnectAttempts_ = 0;
    reconnectInFlight_ = false;
    errorMessage.reset();
    startRelay();
}

asio::awaitable<void> ConnectionManager::refreshToken() {
    if (!services_.currentAccessToken) co_return;
    try {
        auto token = co_await services_.currentAccessToken();
        // An empty result, like an exception, leaves the stored token in place.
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
    reconnectInFlight_ = false;
    errorMessage.reset();
    if (host_)
        raceLANConnections();
    else
        startRelay();
}

void ConnectionManager::closeRelay() {
    relayUpTimer_.reset();
    if (relayTask_) relayTask_->close();
    relayTask_.reset();
}

// Clears timers, sockets and all relay session state, and drops held and unanswered requests
// without an error packet. Token, host and port stay, so resumeConnection() can still open the
// link again.
void ConnectionManager::disconnect() {
    reconnectTimer_.reset();
    reconnectInFlight_ = false;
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
    pendingKeyExchange_.reset();
    relaySession_ = RelaySession::none;
    relayReplay_.reset();
    proofTimer_.reset();
    heldForProof_.clear();
    awaitingAnswer_.clear();
    // Forgets the derived key too, so nothing more can be sealed until a new exchange sets one.
    e2e.regenerateKeyPair();
}

void ConnectionManager::send(const WSPacket& packet) {
    std::string bytes;
    try {
        bytes = packet.encode();
    } catch (const std::exception&) {
        // A packet that cannot be encoded is dropped without telling the listeners.
        return;
    }
    if (connectionMode != ConnectionMode::relay) {
        sendLAN(std::move(bytes));
        return;
    }
    if (mayLeavePlainThroughRelay(packet.action())) {
        sendRelay(std::move(bytes));
        return;
    }
    if (relaySession_ != RelaySession::proven) {
        // Nothing but the proof goes out before the daemon has proven
        // itself; what the app asks meanwhile follows then.
        if (heldForProof_.size() < kMaxHeldForProof) {
            heldForProof_.push_back(SealedRequest{std::move(bytes), packet.id(), packet.action()});
        } else {
            // With 64 requests already held, the next is refused under its own id, so the caller
            // can match the error to its request.
            notifyListeners(
                WSPacket(WSAction::error,
                         WSPacket::Payload{{"message", "Not sent: the relay session with the computer is not ready"}},
                         packet.id()));
        }
        return;
    }
    sendRequestSealed(SealedRequest{std::move(bytes), packet.id(), packet.action()});
}

void ConnectionManager::sendRequestSealed(SealedRequest request) {
    // Never unsealed through the relay: without a session key the packet is dropped.
    sendSealed(request.bytes, request.id);
    // Many requests are never answered (a key typed, a tap): the oldest is
    // let go once this many more have followed it.
    if (awaitingAnswer_.size() >= kMaxAwaitingAnswer) awaitingAnswer_.pop_front();
    // The front was removed first, so the queue stays within 256. A request let go that way is
    // neither sent again nor refused when the key changes.
    awaitingAnswer_.push_back(std::move(request));
}

void ConnectionManager::releaseHeldRequests() {
    auto held = std::move(heldForProof_);
    heldForProof_.clear();
    for (auto& request : held) {
        // The session is checked before each request, because it may end during the loop. The
        // remainder then goes back in its old order.
        if (relaySession_ != RelaySession::proven) {
            heldForProof_.push_back(std::move(request));
            continue;
        }
        sendRequestSealed(std::move(request));
    }
}

void ConnectionManager::answerForRequestsOfOldKey() {
    auto awaiting = std::move(awaitingAnswer_);
    awaitingAnswer_.clear();
    // Ahead of what the app asked after them, in the order they were asked.
    std::deque<SealedRequest> again;
    for (auto& request : awaiting) {
        // The resent mark limits a request to one repeat. Requests already held count against the
        // limit: with 60 held and 10 repeatable ones awaiting, the first 4 are queued again and
        // the other 6 refused.
        if (!request.resent && maySendTwice(request.action) && again.size() + heldForProof_.size() < kMaxHeldForProof) {
            request.resent = true;
            again.push_back(std::move(request));
        } else {
            refuseRequest(request.id, kLostToRestart);
        }
    }
    for (auto& request : heldForProof_) again.push_back(std::move(request));
    heldForProof_ = std::move(again);
}

void ConnectionManager::refuseRequest(const std::string& id, std::string_view why) {
    notifyListeners(WSPacket(WSAction::error, WSPacket::Payload{{"message", std::string(why)}}, id));
}

void ConnectionManager::usePairingToken(std::string_view token) { pairingKey_ = toBytes(token); }

// Uses the same slot as usePairingToken(), so the later call wins. Unlike a token, the code is
// normalised first, so that dashes, spaces and letter case do not alter the key.
void ConnectionManager::usePairingCode(std::string_view code) {
    pairingKey_ = toBytes(RelaySessionProof::normalisedCode(code));
}

void ConnectionManager::sendSealed(const std::string& bytes, const std::string& id) {
    auto size = E2ECrypto::sealedBase64Size(bytes.size());
    // The extra byte is the one encryptBase64() may overwrite past its text. For 100 bytes the
    // text takes 4 * ((100 + 28 + 2) / 3) = 172 characters, so 173 are asked for.
    auto sealed = WSPacket::encodeWithOneValue(WSAction::e2eEncrypted, id, "data", size + 1,
                                               [&](char* at) { return e2e.encryptBase64(asBytes(bytes), at); });
    if (sealed) sendRelay(std::move(*sealed));
}

void ConnectionManager::sendLAN(std::string bytes) {
    if (connection_) connection_->sendText(std::move(bytes));
}

void ConnectionManager::sendRelay(std::string text) {
    if (relayTask_) relayTask_->sendText(std::move(text));
}

std::string_view ConnectionManager::tagOf(const std::string& data) {
    // The view points into data and is valid only as long as that string lives unchanged.
    return data.size() >= 4 ? std::string_view(data).substr(0, 4) : std::string_view();
}

}  // namespace bexil::phone
