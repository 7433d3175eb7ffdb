#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/core/MessageRateWindow.hpp"
#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"
#include "shared/util/SendReceipt.hpp"
#include "shared/util/LogCallback.hpp"

namespace boost::asio::ssl {
class context;
}

namespace bexil {

class PortReclaimer;
class TLSCertificateManager;

// Why the LAN server did not start; the text is meant for the debug log.
class WebSocketServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Guards against peers that hang or crowd the server. The defaults serve
// the daemon; tests shorten the timeout and move the caps.
struct WebSocketServerLimits {
    // A peer silent for half of this gets a WebSocket ping; one that
    // stays silent (no pong either) to the end of it is dropped.
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(40);
    // Connections that have not authenticated yet, from one host and in
    // all. A newcomer past either cap closes the oldest of them that has
    // not sent its "auth" (the newest is the likeliest to be a phone, and
    // descriptors stay free); one whose token is being checked is never
    // closed for a newcomer, which is refused instead when none is left.
    std::size_t maxPendingPerHost = 16;
    std::size_t maxPending = 256;
};

// Thrown by a token check that cannot run now (its budget is full): the
// phone is told the computer is busy, and its address is not counted
// toward a ban, so a flood of strangers cannot turn into the owner's ban.
class TokenCheckBusy : public std::runtime_error {
public:
    // The "auth:fail" reason of a sign-in the token checks had no room for,
    // on the LAN and through the relay alike.
    static constexpr std::string_view kReason = "this computer is busy checking sign-ins; try again in a moment";
    TokenCheckBusy() : std::runtime_error("token checks busy") {}
};

// The daemon's endpoint on the local network: TLS 1.3 WebSockets, the
// "auth" handshake with a 3 s limit, a source allow-list, bans of hosts that
// keep failing the handshake, "ping" answered with "pong", a rate limit per
// client, WebSocket pings that find peers gone without a word, and caps on
// connections that have not authenticated. An actor: its state lives on its
// own strand; every public operation may be called from any thread.
class WebSocketServer final : public std::enable_shared_from_this<WebSocketServer> {
public:
    using ValidateToken = std::function<boost::asio::awaitable<bool>(std::string token)>;
    using PacketCallback = std::function<boost::asio::awaitable<void>(std::string clientId, WSPacket packet)>;
    // `sealed`: the packet came inside an envelope, opened on its connection.
    using PacketHandOff = std::function<void(std::string clientId, WSPacket packet, bool sealed)>;
    using EnvelopeOpen = std::function<std::optional<WSPacket>(const std::string& clientId, const WSPacket& envelope)>;
    using ClientCallback = std::function<void(const std::string& clientId)>;
    using AuthSuccessCallback =
        std::function<boost::asio::awaitable<WSPacket::Payload>(std::string clientId, WSPacket authPacket)>;

    using Limits = WebSocketServerLimits;

    static constexpr int kMaxMessagesPerSecond = MessageRateWindow::kClientLimit;
    static constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
    static constexpr Clock::Duration kAuthDeadline = std::chrono::seconds(3);
    static constexpr Clock::Duration kFailureWindow = std::chrono::seconds(60);
    static constexpr Clock::Duration kBanDuration = std::chrono::seconds(300);
    static constexpr int kFailuresBeforeBan = 3;
    // Text queued for one client beyond this closes it: it is not reading.
    static constexpr std::size_t kMaxQueuedTextBytes = 16 * 1024 * 1024;

    // `executor` runs the server's strand and one strand per connection
    // (a pool's executor lets connections use several threads). `port` 0
    // takes an ephemeral port (see port()). `certificates` provides the TLS
    // identity; without one the server does not start. `portReclaimer` may
    // be null (nothing is freed). `clock` must outlive the server.
    static std::shared_ptr<WebSocketServer> create(boost::asio::any_io_executor executor, Clock& clock,
                                                   std::shared_ptr<TLSCertificateManager> certificates,
                                                   std::shared_ptr<PortReclaimer> portReclaimer, std::uint16_t port,
                                                   bool tlsEnabled, ValidateToken validateToken, Limits limits = {});
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // Set by the owner after construction and before start(); not changed
    // afterwards. All run on the server's strand: the token check and
    // onAuthSuccess are awaited by the handshake, onPacketReceived runs in a
    // task of its own per packet (hop to your own actor first thing), and
    // the plain ones must return quickly. onLog hears of refused handshakes,
    // bans and floods (peer address and reason, never a token), at most a
    // burst of lines per window, so a flood cannot flood the log too.
    PacketCallback onPacketReceived;
    // When set, takes the place of onPacketReceived: called on the
    // connection's own strand, in the client's order, for as long as the
    // client is signed in (never after onClientDisconnected is called for
    // it). It must only hand the packet on, e.g. post it to its own actor:
    // a packet then costs no trip through the server's strand.
    PacketHandOff onPacketArrived;
    // When set beside onPacketArrived: opens a client's "e2e:encrypted" on
    // its connection's strand (so for several clients at once), and what it
    // carries is handed on opened, a sealed "ping" answered there as a plain
    // one is. Nothing: the envelope did not open here and is handed on as it
    // came, for the owner to refuse and say why.
    EnvelopeOpen openEnvelope;
    ClientCallback onClientConnected;
    ClientCallback onClientDisconnected;
    AuthSuccessCallback onAuthSuccess;
    LogCallback onLog;

    // Frees the port, prepares TLS and the fingerprint, listens on IPv4 and
    // IPv6 and returns once both listen. Throws WebSocketServerError (no TLS
    // identity, port busy, listener failure); the server then accepts nothing.
    boost::asio::awaitable<void> start();
    // Closes the listeners and every connection; authenticated clients are
    // reported gone once each. Ban records are kept. A server dropped
    // without stop() closes its connections but reports nobody.
    boost::asio::awaitable<void> stop();

    // What the owner sends from work that `owner` runs is held until the
    // work queued there before it is done, then goes to each client as one
    // burst, in the order sent: a burst of agent output leaves in one
    // segment rather than one per line. Sends from other threads go at
    // once. Set before start(); not changed afterwards.
    void gatherSendsOf(boost::asio::io_context::executor_type owner) { owner_ = owner; }
    // Each new connection gets a strand on the next of these contexts in
    // turn, instead of on the server's executor: with one thread per
    // context, a connection's traffic wakes only its own thread. Set before
    // start(); not changed afterwards.
    void spreadConnectionsOver(std::vector<boost::asio::io_context::executor_type> contexts) {
        connectionContexts_ = std::move(contexts);
    }

    // Fire-and-forget; a client that is not connected gets nothing. The
    // receipt is let go once the message is written or dropped.
    void send(const WSPacket& packet, const std::string& clientId, SendReceipt receipt = nullptr);
    // To every authenticated client.
    void broadcast(const WSPacket& packet);
    // One binary message to every authenticated client; the bytes are shared,
    // not copied per client. A client still busy with an earlier frame
    // skips this one. `done` (when given) is called once every client has
    // sent or skipped it: false when any skipped it.
    void broadcastBinary(Bytes bytes, std::function<void(bool sent)> done = {});
    void broadcastBinary(std::shared_ptr<const Bytes> bytes, std::function<void(bool sent)> done = {});
    // When an authenticated client last sent a "ping", which the server
    // answers itself; any thread. Read where it is needed rather than
    // reported, so a ping wakes no other thread.
    std::optional<Clock::TimePoint> lastPing() const;
    // Frames a client skipped because its previous one was still pending.
    std::uint64_t droppedFrames() const noexcept { return droppedFrames_.load(); }
    // Closes and forgets that client.
    void disconnect(const std::string& clientId);

    // The port listened on, once start() has returned (the ephemeral one
    // when 0 was asked for); 0 before.
    std::uint16_t port() const;
    // SHA-256 of the certificate's DER, 32 lower-case hex pairs joined by
    // ":"; absent until start() has prepared TLS.
    std::optional<std::string> certificateFingerprint() const;
    boost::asio::awaitable<std::set<std::string>> authenticatedClients();
    boost::asio::awaitable<std::size_t> connectionCount();

    // The host key of a peer: dotted decimal for IPv4, compressed IPv6 with
    // a zone suffix for link-local addresses.
    static std::string hostKey(const boost::asio::ip::address& address);
    // Loopback, private, link-local and carrier-grade-NAT peers only.
    static bool isAllowedSource(std::string_view hostKey);

private:
    class Connection;
    friend class Connection;

    struct AuthFailure {
        int count = 0;
        Clock::TimePoint firstFailure;
        std::optional<Clock::TimePoint> bannedUntil;
    };

    WebSocketServer(boost::asio::any_io_executor executor, Clock& clock,
                    std::shared_ptr<TLSCertificateManager> certificates, std::shared_ptr<PortReclaimer> portReclaimer,
                    std::uint16_t port, bool tlsEnabled, ValidateToken validateToken, Limits limits);

    static boost::asio::awaitable<void> startOnStrand(std::shared_ptr<WebSocketServer> self);
    static boost::asio::awaitable<void> stopOnStrand(std::shared_ptr<WebSocketServer> self);
    static boost::asio::awaitable<std::pair<std::set<std::string>, std::size_t>> readOnStrand(
        std::shared_ptr<WebSocketServer> self);
    static boost::asio::awaitable<void> acceptLoop(std::weak_ptr<WebSocketServer> server,
                                                   std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
    boost::asio::any_io_executor makeConnectionStrand();
    void handleNewConnection(boost::asio::ip::tcp::socket socket);
    enum class Receive { keepReading, authenticated, stop };
    // A packet of a client that has not authenticated yet; on the strand.
    boost::asio::awaitable<Receive> handleUnauthenticated(std::shared_ptr<Connection> connection, WSPacket packet);
    boost::asio::awaitable<Receive> runHandshake(std::shared_ptr<Connection> connection, WSPacket authPacket);
    // Hands a packet of an authenticated client to the owner; on the strand.
    void deliverPacket(const std::string& clientId, WSPacket packet);
    static boost::asio::awaitable<void> runPacketCallback(PacketCallback callback, std::string clientId,
                                                          WSPacket packet);
    // Any thread: a "ping" came at `at`.
    void notePing(Clock::TimePoint at);
    void authDeadlinePassed(const std::string& clientId);
    void disconnectOnStrand(const std::string& clientId);
    void sendOnStrand(const WSPacket& packet, const std::string& clientId);
    bool isBanned(const std::string& hostKey);
    void recordAuthFailure(const std::string& hostKey);
    // The bookkeeping of connections that have not authenticated; on the strand.
    // False: the caps are full of connections whose tokens are being
    // checked, and the newcomer is refused.
    bool admitPending(Connection& connection);
    void leavePending(Connection& connection);
    // Closes the oldest pending connection (of `host` when given) that has
    // not sent its "auth", at once, without a word: it is making room.
    // False when there is none.
    bool dropOldestPending(const std::string* host);
    // The accept loop found the process out of descriptors: hand back the
    // reserve, learn how many connections fit and close the oldest pending
    // ones down to that less the headroom.
    void descriptorsRanOut(const boost::system::error_code& error);
    // Opens the reserve descriptors that are missing, as far as it can.
    void holdReserve();
    // Writes a line through onLog within the log budget.
    void note(const std::string& line);

    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::vector<boost::asio::io_context::executor_type> connectionContexts_;
    std::size_t nextConnectionContext_ = 0;  // on the strand
    Clock& clock_;
    std::shared_ptr<TLSCertificateManager> certificates_;
    std::shared_ptr<PortReclaimer> portReclaimer_;
    const std::uint16_t requestedPort_;
    const bool tlsEnabled_;
    const ValidateToken validateToken_;
    const Limits limits_;

    // Strand state.
    std::shared_ptr<boost::asio::ssl::context> sslContext_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listeners_;
    std::map<std::string, std::shared_ptr<Connection>> connections_;
    std::set<std::string> reportedConnected_;
    std::map<std::string, AuthFailure> authFailures_;
    // Pending connections, oldest first, and how many each host has.
    std::map<std::uint64_t, std::string> pendingOrder_;
    std::map<std::string, std::size_t> pendingPerHost_;
    std::uint64_t nextPendingSeq_ = 0;
    // Flood episodes, so each is logged once when it starts and once when
    // it is over rather than per connection.
    std::set<std::string> crowdingHosts_;
    bool crowded_ = false;
    std::size_t droppedInCrowd_ = 0;
    // Once the process has run out of descriptors: how many connections
    // it held then. New ones beyond that less the headroom close the oldest
    // pending one, until no connection is pending any more.
    std::optional<std::size_t> descriptorCeiling_;
    // A few descriptors held in reserve and handed back when accept runs
    // out, so closing the crowd, logging and the rest of the daemon find
    // some free.
    std::vector<boost::asio::ip::tcp::socket> reserve_;
    // The log budget: lines in the current window and those held back.
    Clock::TimePoint logWindowEnd_{};
    int logLinesInWindow_ = 0;
    std::size_t logLinesHeldBack_ = 0;
    bool stopped_ = false;
    // The time of the latest "ping", as ticks of the clock; kNoPing before
    // the first.
    static constexpr Clock::Duration::rep kNoPing = std::numeric_limits<Clock::Duration::rep>::min();
    std::atomic<Clock::Duration::rep> lastPing_{kNoPing};
    std::atomic<std::uint64_t> droppedFrames_{0};

    // The authenticated connections, which the owner's sends reach
    // straight, without a trip through the strand: written on the strand,
    // read from any thread, and the one record of who has signed in. A
    // connection holds what the owner sends until its "auth:success" has
    // gone out.
    void makeReachable(const std::string& clientId, std::shared_ptr<Connection> connection);
    // Hands the packet to onPacketArrived while the client is reachable.
    void handOff(const std::string& clientId, WSPacket packet, bool sealed);
    void makeUnreachable(const std::string& clientId);
    std::shared_ptr<Connection> reachable(const std::string& clientId) const;
    std::vector<std::shared_ptr<Connection>> allReachable() const;
    mutable std::mutex reachableMutex_;
    std::map<std::string, std::shared_ptr<Connection>> reachable_;

    // The owner's sends held until its queued work is done; touched only
    // from work the owner runs.
    struct HeldSend;
    bool holdsSendsHere() const { return owner_ && owner_->running_in_this_thread(); }
    // Hands the message to its connection, or holds it while the owner's
    // work runs.
    void deliver(HeldSend send);
    void sendHeld();
    std::optional<boost::asio::io_context::executor_type> owner_;
    std::vector<HeldSend> heldSends_;

    // Written once by start(), read from any thread.
    mutable std::mutex publishedMutex_;
    std::uint16_t boundPort_ = 0;
    std::optional<std::string> certificateFingerprint_;
};

}  // namespace bexil
