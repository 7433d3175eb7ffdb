#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/core/MachineAuthIdentity.hpp"
#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil {

// This computer's side of the relay link: one WebSocket client connection, opened
// with a signed auth frame, kept alive by pings and reopened after any
// failure with jittered exponential back-off (reset only by a link that held
// for kStableLink) and the refresher's current access token. An
// actor: every field is touched on its strand. It neither looks into
// packets nor logs.
class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    static constexpr std::size_t kMaxMessageBytes = 4'194'304;
    static constexpr std::chrono::seconds kPingInterval{30};
    // Frames waiting to be written beyond this cut the socket off: the
    // relay is not reading. As much as the LAN lets one phone fall behind.
    static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
    // A write not done within this, or a goodbye not said within
    // kCloseGrace, cuts the socket off; the link is then reopened.
    static constexpr std::chrono::seconds kWriteDeadline = kPingInterval;
    static constexpr std::chrono::seconds kCloseGrace{2};
    // A link that stayed up this long starts the reconnect back-off over;
    // one that drops sooner keeps climbing it, whatever it delivered.
    static constexpr std::chrono::seconds kStableLink{60};

    // The access token to log in with, renewed when near its expiry; nothing
    // when no session can give one. Asked before each reconnect.
    using SessionRefresher = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
    // A uniform random value in [0, 1], for the back-off jitter.
    using RandomSource = std::function<double()>;

    struct Options {
        std::string relayURL;  // ws:// (loopback only) or wss://
        SessionRefresher refreshSession;
        RandomSource random;                             // defaults to a real random source
        std::shared_ptr<boost::asio::ssl::context> tls;  // defaults to the system CA store
    };

    static std::shared_ptr<RelayClient> create(boost::asio::any_io_executor executor, Clock& clock, Options options);
    ~RelayClient();

    // Callbacks run on the client's strand.
    void setOnPacketReceived(std::function<void(WSPacket)> callback);
    void setOnBinaryReceived(std::function<void(Bytes)> callback);
    void setOnConnectionStateChanged(std::function<void(bool connected, int attempts)> callback);
    // The link was up and disconnect() closed it; called instead of a state
    // change, since nothing reconnects.
    void setOnDisconnected(std::function<void()> callback);

    // Returns once the socket is started and the auth frame handed to it;
    // the handshake goes on in the background.
    boost::asio::awaitable<void> connect(std::string token, std::optional<MachineAuthIdentity> identity);
    boost::asio::awaitable<void> disconnect();
    boost::asio::awaitable<void> forceReconnect();

    // Sent as a text frame whenever a socket exists, else dropped; a socket
    // still opening holds it until after the auth frame.
    void send(const WSPacket& packet);
    void sendText(std::string text);
    // The receipt is let go once the frame is written or dropped.
    void sendPacedText(std::string text, SendReceipt receipt);
    // One binary message; `done(false)` when there is no socket or the send failed.
    void sendBinary(Bytes frame, std::function<void(bool sent)> done);

    bool isConnected() const noexcept { return connectedMirror_.load(); }
    void setAuthToken(std::string token);
    // Reads on the strand; for tests and diagnostics.
    boost::asio::awaitable<std::optional<std::string>> authToken();
    boost::asio::awaitable<int> reconnectAttempts();

    class Socket;
    struct Endpoint;

private:
    RelayClient(boost::asio::any_io_executor executor, Clock& clock, Options options);

    boost::asio::awaitable<void> openConnection(std::string token);
    boost::asio::awaitable<void> sendAuth(std::shared_ptr<Socket> socket);
    void handleReceive(bool ok, bool binary, std::string_view data, std::uint64_t generation);
    void startPing();
    void pingFailed();
    void scheduleReconnect();
    boost::asio::awaitable<void> reconnectTask(std::uint64_t generation);
    void closeSocket();
    void setConnected(bool connected);
    static boost::asio::awaitable<void> runSocket(std::weak_ptr<RelayClient> self, std::shared_ptr<Socket> socket,
                                                  Endpoint endpoint, std::uint64_t generation);
    static boost::asio::awaitable<void> readLoop(std::weak_ptr<RelayClient> self, std::shared_ptr<Socket> socket,
                                                 std::uint64_t generation);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Clock& clock_;
    Options options_;

    std::shared_ptr<Socket> webSocket_;
    bool isConnected_ = false;
    std::atomic<bool> connectedMirror_{false};
    int reconnectAttempts_ = 0;
    // When the current link delivered its first message.
    std::optional<Clock::TimePoint> upSince_;
    std::function<void(WSPacket)> onPacketReceived_;
    std::function<void(Bytes)> onBinaryReceived_;
    std::function<void(bool, int)> onConnectionStateChanged_;
    std::function<void()> onDisconnected_;
    std::optional<std::string> authToken_;
    std::optional<MachineAuthIdentity> machineIdentity_;
    bool isReconnecting_ = false;
    std::unique_ptr<ScheduledTimer> pingTask_;
    bool isIntentionalDisconnect_ = false;
    std::uint64_t reconnectGeneration_ = 0;
    std::vector<std::unique_ptr<ScheduledTimer>> reconnectTasks_;
};

}  // namespace bexil
