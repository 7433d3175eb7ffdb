// The relay link: role "client", packets sealed once the key is set.
#include "shared/phone/ConnectionManager.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "platform/HttpClient.hpp"
#include "shared/phone/RelayPacketRules.hpp"

namespace bexil::phone {

namespace asio = boost::asio;
namespace json = boost::json;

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
    if (services_.machinePublicKey) {
        try {
            // Read afresh at every opening: a rotation publishes a new key.
            auto reading = services_.machinePublicKey();
            auto key = co_await std::move(reading);
            if (key) machineKey_ = std::move(key);
        } catch (const std::exception&) {
            // The earlier key, if any, stays.
        }
    }
    auto url = boost::urls::parse_uri(services_.relayURL);
    bool valid = url.has_value() && url->has_authority() && !url->host().empty();
    bool tls = valid && url->scheme() == "wss";
    // Plain ws:// only to this machine: the token must not cross a network in the clear.
    if (valid && !tls) valid = url->scheme() == "ws" && bexil::isLoopbackHost(url->host());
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
    relayUpTimer_ = services_.clock->schedule(services_.executor, kRelayUpAfterLogin, [weak, weakSocket] {
        auto owner = weak.lock();
        auto socket = weakSocket.lock();
        if (owner && socket && owner->relayTask_ == socket) owner->markRelayUp();
    });
}

// The relay refuses a login by closing the socket, so the link counts as up
// once something has come back through it, or once it has stayed open for
// a moment after the login.
void ConnectionManager::markRelayUp() {
    if (relayAnswered_) return;
    relayAnswered_ = true;
    if (isConnected) return;
    isConnected = true;
    isConnecting_ = false;
    reconnectAttempts_ = 0;
    reconnectInFlight_ = false;
    errorMessage.reset();
    startPingTimer();
}

void ConnectionManager::receiveRelayMessage(bool binary, const std::string& data) {
    markRelayUp();
    if (!binary) {
        try {
            auto packet = WSPacket::decode(data);
            // The relay speaks for itself only in its own notices; the rest
            // of what comes plain is dropped, with or without a session key.
            if (!mayArrivePlainFromRelay(packet.action())) return;
            handlePacket(packet, Link::relay);
        } catch (const std::exception&) {
            // Not a packet: dropped.
        }
        return;
    }
    // A frame counts only sealed with the session key of a proven session:
    // anything else the relay could have made up.
    auto tag = tagOf(data);
    if ((tag != "H264" && tag != "SCRN") || !relaySessionProven()) return;
    auto opened = e2e.decrypt(asBytes(std::string_view(data).substr(4)));
    if (!opened) return;
    if (tag == "H264") {
        if (!onStreamFrameReceived) return;
        // Sized once: g++ 12 at -O2 misreads a growing insert here.
        Bytes frame(4 + opened->size());
        std::memcpy(frame.data(), "H264", 4);
        if (!opened->empty()) std::memcpy(frame.data() + 4, opened->data(), opened->size());
        onStreamFrameReceived(frame);
    } else if (onScreenshotReceived) {
        onScreenshotReceived(*opened);
    }
}

}  // namespace bexil::phone
