#pragma once

// The LAN server's connection type; only the server and the connection's
// own source include this.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "daemon/core/GatheringStream.hpp"
#include "daemon/core/MessageRateWindow.hpp"
#include "daemon/core/WebSocketServer.hpp"

namespace bexil {

// One accepted connection: the TLS WebSocket stream, its receive loop, rate
// window and send queue, owned by a strand of its own. The server's strand
// owns the maps, the handshake and the auth deadline.
class WebSocketServer::Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> context, Clock& clock,
               std::string id, std::string host, Clock::Duration idleTimeout, std::weak_ptr<WebSocketServer> server);

    const std::string clientId;
    const std::string hostKey;

    // Server strand state.
    std::unique_ptr<ScheduledTimer> authTimer;
    // Place among the pending connections while not authenticated.
    std::optional<std::uint64_t> pendingSeq;
    // Its "auth" has come and its token is being checked.
    bool checkingToken = false;

    static void start(std::shared_ptr<Connection> self);

    // One message of the owner's: a text, or a binary frame with what to
    // call when it is skipped.
    struct Outgoing {
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const Bytes> binary;
        SendReceipt receipt;
        std::function<void()> skipped{};
    };

    // One of the owner's messages: from any thread, in the order sent, and
    // only after the server's answer to the sign-in; a text sent before it
    // waits for it, a frame is skipped. A frame's `skipped` is called when
    // it is skipped, and let go of once the frame has been sent or the
    // connection has ended. The receipt is let go once the message is
    // written or dropped.
    void send(Outgoing message);
    // Several of the owner's messages in one trip to the strand, written
    // as one burst.
    void sendAll(std::vector<Outgoing> messages);
    // The server's own answers to the sign-in, sent as they come.
    void answer(std::shared_ptr<const std::string> text);
    // Sends what is queued, then a close frame; the socket goes at the
    // latest after the close grace.
    void close();
    // Closes the socket at once: nothing more is sent or read.
    void abort();

private:
    // On the strand: the owner's message, as send hands it.
    void accept(Outgoing message);
    static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> closeHandshake(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<Receive> askServer(std::shared_ptr<WebSocketServer> server,
                                                     std::shared_ptr<Connection> self, WSPacket packet);
    void handleAuthenticated(WSPacket packet);
    // The "pong" to a plain or sealed "ping".
    void answerPing(WebSocketServer& server, const WSPacket& ping);
    // An answer of the connection's own: a "pong", a refusal.
    void reply(WebSocketServer& server, const WSPacket& packet);
    bool isRateLimited();
    void enqueue(Outgoing message);
    // Counts a text that is to be held or queued; false once the connection
    // is closed for holding too much.
    bool admitText(std::size_t bytes);
    // Queues a message already counted and sends what it can.
    void queueAdmitted(Outgoing message);
    // Once signed in: what the owner sent meanwhile goes out, in order.
    void becomeAuthenticated();
    // Lets go of the receipts held once the writes stand still too long.
    void watchReceipts(Clock::Duration delay);
    void pump();
    // Writes the next queued message; on the connection's strand, one at a time.
    void writeNext();
    void wrote(const boost::system::error_code& ec);
    void heardFromPeer();
    void armIdleCheck(std::chrono::steady_clock::time_point at);
    void idleCheck();
    void beginClose();
    void startClosingHandshake();
    void hardClose();
    void reportGone();

    std::shared_ptr<boost::asio::ssl::context> context_;
    Clock& clock_;
    const Clock::Duration idleTimeout_;
    std::weak_ptr<WebSocketServer> server_;
    boost::beast::websocket::stream<boost::asio::ssl::stream<GatheringStream<boost::asio::ip::tcp::socket>>> ws_;

    // Connection strand state.
    bool authenticated_ = false;
    MessageRateWindow window_{kMaxMessagesPerSecond};
    std::deque<Outgoing> queue_;
    // The owner's texts that came before the sign-in was answered.
    std::deque<Outgoing> held_;
    Outgoing writingNow_;
    // The texts held, queued and being written.
    std::size_t queuedTextBytes_ = 0;
    bool binaryPending_ = false;
    bool open_ = false;
    bool writing_ = false;
    // Set while a burst of the owner's messages is being queued: the
    // writes start once all of it is in.
    bool queueing_ = false;
    bool closing_ = false;
    bool closeStarted_ = false;
    bool dead_ = false;
    bool goneReported_ = false;
    std::unique_ptr<ScheduledTimer> closeDeadline_;
    std::unique_ptr<ScheduledTimer> receiptWatch_;
    Clock::TimePoint lastWriteDone_{};
    // Set while the writes stand still: receipts are let go as they come.
    bool receiptsLetGo_ = false;
    boost::asio::steady_timer idleTimer_;
    std::chrono::steady_clock::time_point lastHeard_;
    bool pinged_ = false;
    bool pingInFlight_ = false;
};

}  // namespace bexil
