/*
 * Runs a TLS 1.3 WebSocket server that admits peers by address range and then by token. start()
 * reclaims the port, loads the identity and opens the acceptors; their loops pass sockets to
 * handleNewConnection(), where each waits under a deadline until runHandshake() accepts its token.
 * Connections, pending counts, bans and spare descriptors belong to the strand, while the
 * reachable clients and the published port and fingerprint have mutexes for readers elsewhere.
 * Messages sent on the owner's executor are held and leave in one burst per client. After stop()
 * the server cannot be started again.
 */
#include "daemon/core/WebSocketServer.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/WebSocketServerConnection.hpp"
#include "platform/CloseOnExec.hpp"
#include "platform/PortReclaimer.hpp"
#include "shared/util/Hex.hpp"
#include "shared/util/RunOn.hpp"
#include "shared/util/Sha256.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The pause after ending an earlier instance, so it lets go of the port.
constexpr Clock::Duration kReclaimPause = 300ms;
// The first try and up to four more; only an address in use leads to another try.
constexpr int kBindAttempts = 5;
// After running out of descriptors, the accept loop waits this long for the
// dropped connection's descriptor before it tries again; other accept
// errors wait longer, so a lasting one does not spin.
constexpr Clock::Duration kDescriptorPause = 10ms;
constexpr Clock::Duration kAcceptErrorPause = 50ms;
// Descriptors kept free below the learned ceiling: a phone that gets in
// still needs some for its terminals, git commands and files.
constexpr std::size_t kDescriptorHeadroom = 32;
// Sockets opened in advance and closed when descriptors run out, so that the cleanup has some to
// work with.
constexpr std::size_t kReservedDescriptors = 4;
// The log budget: a burst of lines per window, then one line that counts
// the lines held back.
constexpr int kLogBurst = 20;
constexpr Clock::Duration kLogWindow = 10s;

// "python3 (pid 812)"; a socket of another user's process, which this
// user cannot see, by its owner.
std::string describeHolder(const PortReclaimer::Holder& holder) {
    if (holder.pid == 0) {
        auto owner = holder.userName.empty() ? "uid " + std::to_string(holder.uid) : holder.userName;
        return "a program of " + owner + " (not visible to this user)";
    }
    auto name = std::filesystem::path(holder.program).filename().string();
    return (name.empty() ? std::string("a program") : name) + " (pid " + std::to_string(holder.pid) + ")";
}

std::string describeHolders(const std::vector<PortReclaimer::Holder>& holders) {
    if (holders.empty()) return "another program";
    std::string text;
    for (const auto& holder : holders) {
        auto one = describeHolder(holder);
        // A holder listed twice, for instance with an IPv4 and an IPv6 socket, is named once.
        if (text.find(one) != std::string::npos) continue;
        text += (text.empty() ? "" : ", ") + one;
    }
    return text;
}

// The digest covers the certificate's DER bytes, so a client can compute the same value from the
// certificate it is shown in the TLS handshake.
std::optional<std::string> sha256Fingerprint(ByteView der) {
    if (der.empty()) return std::nullopt;
    return hexLower(sha256(der), ":");
}

std::shared_ptr<ssl::context> makeTlsContext(const TLSIdentity& identity) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1) return nullptr;
    // Phones do not resume sessions; tickets would only cost a write.
    SSL_CTX_set_num_tickets(native, 0);
    // Certificate and key are read as DER from memory, the key as RSA. The last call fails when
    // the key does not belong to the certificate, which would otherwise show up only in a
    // handshake.
    if (SSL_CTX_use_certificate_ASN1(native, static_cast<int>(identity.certificateDER.size()),
                                     identity.certificateDER.data()) != 1 ||
        SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, native, identity.privateKeyDER.data(),
                                    static_cast<long>(identity.privateKeyDER.size())) != 1 ||
        SSL_CTX_check_private_key(native) != 1)
        return nullptr;
    return context;
}

// The second dot-separated part of `text` as a decimal number in [low, high].
bool secondPartIn(std::string_view text, int low, int high) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) dot = text.size();
        if (dot > start) parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.size() < 2) return false;
    std::string_view second = parts[1];
    int value = 0;
    auto [end, ec] = std::from_chars(second.data(), second.data() + second.size(), value);
    // from_chars stops at the first character that is not a digit, so the end is compared too:
    // "16x" is refused instead of read as 16.
    if (ec != std::errc{} || end != second.data() + second.size()) return false;
    return value >= low && value <= high;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::shared_ptr<WebSocketServer> WebSocketServer::create(asio::any_io_executor executor, Clock& clock,
                                                         std::shared_ptr<TLSCertificateManager> certificates,
                                                         std::shared_ptr<PortReclaimer> portReclaimer,
                                                         std::uint16_t port, bool tlsEnabled,
                                                         ValidateToken validateToken, Limits limits) {
    // The server must be owned by a shared_ptr from the beginning: start(), stop() and the timers
    // use shared_from_this() or weak_from_this().
    return std::shared_ptr<WebSocketServer>(new WebSocketServer(std::move(executor), clock, std::move(certificates),
                                                                std::move(portReclaimer), port, tlsEnabled,
                                                                std::move(validateToken), limits));
}

WebSocketServer::WebSocketServer(asio::any_io_executor executor, Clock& clock,
                                 std::shared_ptr<TLSCertificateManager> certificates,
                                 std::shared_ptr<PortReclaimer> portReclaimer, std::uint16_t port, bool tlsEnabled,
                                 ValidateToken validateToken, Limits limits)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      clock_(clock),
      certificates_(std::move(certificates)),
      portReclaimer_(std::move(portReclaimer)),
      requestedPort_(port),
      tlsEnabled_(tlsEnabled),
      validateToken_(std::move(validateToken)),
      limits_(limits) {}

WebSocketServer::~WebSocketServer() {
    // Nobody else holds the server now; what runs on the strand later finds
    // it gone. The listeners and connections close on their own strands.
    for (auto& [id, connection] : connections_) {
        connection->authTimer.reset();
        connection->close();
    }
    reachable_.clear();
    if (!listeners_.empty()) {
        // The task owns the acceptors and does not touch the server, which is gone when it runs.
        // They are closed on the strand because their accept loops use them there.
        asio::post(strand_, [listeners = std::move(listeners_)] {
            for (auto& listener : listeners) {
                beast::error_code ec;
                listener->close(ec);
            }
        });
    }
}

// ---- start and stop -------------------------------------------------------

// Member coroutines run on the strand (see RunOn.hpp for how they are awaited).
asio::awaitable<void> WebSocketServer::start() {
    auto op = runOn(strand_, startOnStrand(shared_from_this()));
    co_await std::move(op);
}

// Members are set only once binding has succeeded, so a start that throws leaves the server not
// listening, and start() can be called again.
asio::awaitable<void> WebSocketServer::startOnStrand(std::shared_ptr<WebSocketServer> self) {
    if (self->stopped_) throw WebSocketServerError("The LAN server was stopped; a new one must be made");
    // On a server that already listens, start() changes nothing.
    if (!self->listeners_.empty()) co_return;
    if (!self->tlsEnabled_)
        throw WebSocketServerError("The LAN server needs TLS; it does not accept plain connections");

    bool reclaimed = false;
    const auto port = std::to_string(self->requestedPort_);
    // Port 0 lets the system choose a free port, so there is no earlier holder to look for.
    if (self->requestedPort_ != 0 && self->portReclaimer_) {
        auto reclaim = self->portReclaimer_->reclaim(self->requestedPort_);
        switch (reclaim.outcome) {
        case PortReclaimer::Outcome::busy:
            throw WebSocketServerError("Port " + port + " is in use by " + describeHolders(reclaim.holders));
        case PortReclaimer::Outcome::reclaimed:
            reclaimed = true;
            // Another HOME or account may have run it: the user learns which
            // process went, and why.
            for (const auto& holder : reclaim.holders)
                self->note("Ended the earlier " + describeHolder(holder) + ", which listened on LAN port " + port +
                           ": it runs this program as this user, and one instance holds the port");
            co_await sleepFor(self->clock_, kReclaimPause);
            break;
        case PortReclaimer::Outcome::free: break;
        }
    }

    if (!self->certificates_) throw WebSocketServerError("No TLS identity: the LAN server has no certificate manager");
    auto identity = self->certificates_->loadIdentity();
    if (!identity) {
        auto problem = self->certificates_->problem();
        throw WebSocketServerError("No TLS identity: " + (problem ? *problem
                                                                  : "the key and certificate in " +
                                                                        self->certificates_->tlsDirectory().string() +
                                                                        " could not be made or read"));
    }
    auto context = makeTlsContext(*identity);
    if (!context) throw WebSocketServerError("No TLS identity: the key and certificate were refused");
    auto fingerprint = sha256Fingerprint(identity->certificateDER);

    std::vector<std::shared_ptr<tcp::acceptor>> listeners;
    std::uint16_t bound = 0;
    beast::error_code ec;
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        // Each attempt uses new acceptors, as an acceptor that failed halfway may already be open
        // or bound.
        listeners.clear();
        ec = {};
        auto v4 = std::make_shared<tcp::acceptor>(self->strand_);
        v4->open(tcp::v4(), ec);
        if (!ec) v4->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) v4->bind(tcp::endpoint(asio::ip::address_v4::any(), self->requestedPort_), ec);
        if (!ec) v4->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) setCloseOnExec(v4->native_handle());
        if (!ec) {
            // With port 0 the number is known only now. IPv6 then binds this same number, so both
            // address families are reached on one port.
            bound = v4->local_endpoint(ec).port();
            listeners.push_back(v4);
        }
        if (!ec) {
            // IPv6 on a socket of its own, so IPv4 peers stay IPv4.
            auto v6 = std::make_shared<tcp::acceptor>(self->strand_);
            beast::error_code ec6;
            v6->open(tcp::v6(), ec6);
            if (!ec6) {
                v6->set_option(asio::ip::v6_only(true), ec6);
                if (!ec6) v6->set_option(tcp::acceptor::reuse_address(true), ec6);
                if (!ec6) v6->bind(tcp::endpoint(asio::ip::address_v6::any(), bound), ec6);
                if (!ec6) v6->listen(asio::socket_base::max_listen_connections, ec6);
                if (!ec6) setCloseOnExec(v6->native_handle());
                if (!ec6) {
                    // A host without IPv6 skips this and goes on with the IPv4 listener alone.
                    listeners.push_back(v6);
                } else if (ec6 != asio::error::address_family_not_supported &&
                           ec6 != boost::system::errc::address_not_available) {
                    // Any other IPv6 error fails the whole attempt, for instance when another
                    // program holds the port on IPv6 only.
                    ec = ec6;
                }
            }
        }
        if (!ec) break;
        // The IPv4 listener may be up when IPv6 failed; left open, it would hold a fixed port
        // against the next attempt.
        for (auto& listener : listeners) {
            beast::error_code ignored;
            listener->close(ignored);
        }
        listeners.clear();
        // An ephemeral port taken on IPv6 only: try another one. An
        // earlier instance still letting go: give it a moment.
        bool retry = ec == asio::error::address_in_use && (self->requestedPort_ == 0 || reclaimed);
        // A fixed port for which no earlier instance was ended is not tried again, and neither is
        // any error other than address in use.
        if (!retry) break;
        if (reclaimed) co_await sleepFor(self->clock_, kReclaimPause);
    }
    if (ec == asio::error::address_in_use) throw WebSocketServerError("Port " + port + " is in use by another program");
    if (ec)
        throw WebSocketServerError("Could not listen on port " + std::to_string(self->requestedPort_) + ": " +
                                   ec.message());

    self->sslContext_ = std::move(context);
    self->listeners_ = listeners;
    {
        // Both values are set under one lock, as port() and certificateFingerprint() may be called
        // off the strand.
        std::lock_guard lock(self->publishedMutex_);
        self->boundPort_ = bound;
        self->certificateFingerprint_ = std::move(fingerprint);
    }
    self->holdReserve();
    for (auto& listener : listeners) {
        asio::co_spawn(self->strand_, acceptLoop(self, listener), asio::detached);
    }
}

// Holds the server only weakly while it waits for a connection, so an idle accept loop does not
// keep it alive. A strong reference is taken for the short steps before and after that wait.
asio::awaitable<void> WebSocketServer::acceptLoop(std::weak_ptr<WebSocketServer> weak,
                                                  std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        asio::any_io_executor connectionExecutor;
        {
            auto self = weak.lock();
            if (!self || self->stopped_) co_return;
            // The accepted socket is bound to a strand of its own, so the work of one connection
            // does not hold up the server's strand.
            connectionExecutor = self->makeConnectionStrand();
            // The reserve is given up when descriptors run out; this fills it again as soon as
            // some are free.
            if (self->reserve_.size() < kReservedDescriptors) self->holdReserve();
        }
        beast::error_code ec;
        tcp::socket socket =
            co_await acceptor->async_accept(connectionExecutor, asio::redirect_error(asio::use_awaitable, ec));
        auto self = weak.lock();
        // All of this can change during the wait. stop() closes the acceptor, which ends the
        // accept with operation_aborted, but a connection accepted just before can still arrive
        // here and must not be admitted.
        if (!self || self->stopped_ || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) {
            Clock::Duration pause = kAcceptErrorPause;
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
                // Frees descriptors by dropping waiting connections, so the short pause is enough
                // before the next accept.
                self->descriptorsRanOut(ec);
                pause = kDescriptorPause;
            }
            // Wait instead of spinning; the connection stays in the backlog.
            try {
                co_await sleepFor(self->clock_, pause);
            } catch (const boost::system::system_error&) {
                co_return;
            }
            continue;
        }
        self->handleNewConnection(std::move(socket));
    }
}

asio::awaitable<void> WebSocketServer::stop() {
    // Messages still held would otherwise reach their connections after the strand has closed
    // them.
    if (holdsSendsHere()) sendHeld();
    auto op = runOn(strand_, stopOnStrand(shared_from_this()));
    co_await std::move(op);
}

asio::awaitable<void> WebSocketServer::stopOnStrand(std::shared_ptr<WebSocketServer> self) {
    // Set before anything closes, so an accept loop that wakes up later ends instead of admitting
    // its connection.
    self->stopped_ = true;
    for (auto& listener : self->listeners_) {
        beast::error_code ec;
        listener->close(ec);
    }
    self->listeners_.clear();
    self->reserve_.clear();
    std::vector<std::string> ids;
    // The ids are copied first because disconnectOnStrand() erases from connections_, which would
    // invalidate this loop's iterator. It also reports the clients that had been reported
    // connected as gone.
    for (auto& [id, connection] : self->connections_) ids.push_back(id);
    for (auto& id : ids) self->disconnectOnStrand(id);
    self->connections_.clear();
    self->pendingOrder_.clear();
    self->pendingPerHost_.clear();
    // note() writes this count only along with a later line, and after a stop there may be none.
    if (self->logLinesHeldBack_ > 0 && self->onLog)
        self->onLog("(" + std::to_string(self->logLinesHeldBack_) + " more LAN server notices not logged)");
    self->logLinesHeldBack_ = 0;
    co_return;
}

// ---- connections ----------------------------------------------------------

// A strand over the io_context's own executor fits inside any_io_executor;
// one over the type-erased executor does not, and every copy of it that an
// operation makes would cost an allocation.
asio::any_io_executor WebSocketServer::makeConnectionStrand() {
    // Connections are spread over the given contexts in turn, the modulo wrapping back to the
    // first.
    if (!connectionContexts_.empty())
        return asio::make_strand(connectionContexts_[nextConnectionContext_++ % connectionContexts_.size()]);
    if (auto* context = executor_.target<asio::io_context::executor_type>()) return asio::make_strand(*context);
    return asio::make_strand(executor_);
}

// Screens a new socket, arms its deadline and finds it a place among the waiting connections
// before it is started. Each refusal happens before the connection is entered in connections_, so
// there is nothing to undo there.
void WebSocketServer::handleNewConnection(tcp::socket socket) {
    beast::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    // A peer that is already gone has no remote endpoint. Returning destroys the socket, which
    // closes it.
    if (ec || !sslContext_) return;
    std::string host = hostKey(peer.address());
    // Tested before the connection is started, so a host outside the ranges or under a ban costs
    // no TLS handshake.
    if (!isAllowedSource(host) || isBanned(host)) {
        socket.close(ec);
        return;
    }
    // Packets are small and interactive: no waiting to coalesce them.
    socket.set_option(tcp::no_delay(true), ec);
    setCloseOnExec(socket.native_handle());
    std::string id = newUuidText();
    auto connection = std::make_shared<Connection>(std::move(socket), sslContext_, clock_, id, host,
                                                   limits_.idleTimeout, weak_from_this());
    std::weak_ptr<WebSocketServer> weak = weak_from_this();
    // Armed before the connection starts, so a peer that stalls at any point before signing in is
    // cut off. The callback holds an id instead of the connection: the connection owns the timer,
    // and a strong reference back would keep both alive.
    connection->authTimer = clock_.schedule(strand_, kAuthDeadline, [weak, id] {
        if (auto self = weak.lock()) self->authDeadlinePassed(id);
    });
    bool room = true;
    // With a learned ceiling of 200, newcomers are taken while there are up to 167 connections.
    // From 168 on, as 168 + 32 reaches 200, an older waiting one has to go first.
    if (descriptorCeiling_ && connections_.size() + kDescriptorHeadroom >= *descriptorCeiling_)
        room = dropOldestPending(nullptr);
    if (!room || !admitPending(*connection)) {
        // Not in connections_ yet, so disconnectOnStrand() would not find it; it is ended
        // directly.
        connection->authTimer.reset();
        connection->abort();
        return;
    }
    // Entered before it starts, because handleUnauthenticated() turns away a connection it does
    // not find here.
    connections_.emplace(id, connection);
    Connection::start(std::move(connection));
}

void WebSocketServer::authDeadlinePassed(const std::string& clientId) {
    auto found = connections_.find(clientId);
    // The timer can still fire for a client that has signed in, which is then reachable and left
    // alone. A token check that is still running does not extend the deadline.
    if (found == connections_.end() || reachable(clientId)) return;
    note("LAN auth failed for " + found->second->hostKey + ": auth timeout");
    // The answer has to go before the disconnect: sendOnStrand() finds the connection in the map,
    // and disconnectOnStrand() takes it out.
    sendOnStrand(WSPacket(WSAction::authFail, WSPacket::Payload{{"reason", "auth timeout"}}), clientId);
    disconnectOnStrand(clientId);
}

asio::awaitable<WebSocketServer::Receive> WebSocketServer::handleUnauthenticated(std::shared_ptr<Connection> connection,
                                                                                 WSPacket packet) {
    auto found = connections_.find(connection->clientId);
    // The connection may have been dropped before its packet was handled here. The pointer is
    // compared as well, so the entry must be this very connection.
    if (found == connections_.end() || found->second != connection) co_return Receive::stop;
    if (packet.action() == WSAction::auth && packet.value("token")) {
        // Set before the check can suspend: from now on dropOldestPending() passes over this
        // connection.
        connection->checkingToken = true;
        auto handshake = runHandshake(std::move(connection), std::move(packet));
        co_return co_await std::move(handshake);
    }
    // A wrong first packet ends the connection, but it does not count as a refused token towards a
    // ban.
    note("LAN auth failed for " + connection->hostKey + ": not authenticated (" +
         std::string(rawValue(packet.action())) + " before auth)");
    sendOnStrand(WSPacket(WSAction::authFail, WSPacket::Payload{{"reason", "not authenticated"}}),
                 connection->clientId);
    disconnectOnStrand(connection->clientId);
    co_return Receive::stop;
}

void WebSocketServer::deliverPacket(const std::string& clientId, WSPacket packet) {
    // Without a callback, or for a client already taken out of connections_, the packet is
    // dropped. What the callback throws is dropped too, by the empty completion handler below.
    if (!onPacketReceived || !connections_.contains(clientId)) return;
    // The owner's handling runs as a task of its own; the next packet of
    // the client does not wait for it.
    asio::co_spawn(strand_, runPacketCallback(onPacketReceived, clientId, std::move(packet)),
                   [](std::exception_ptr) {});
}

// Holds its own copy of the callback, so the task may outlive the server.
asio::awaitable<void> WebSocketServer::runPacketCallback(PacketCallback callback, std::string clientId,
                                                         WSPacket packet) {
    co_await callback(std::move(clientId), std::move(packet));
}

// Pings from many connections at once keep the latest time.
void WebSocketServer::notePing(Clock::TimePoint at) {
    auto ticks = at.time_since_epoch().count();
    auto seen = lastPing_.load(std::memory_order_relaxed);
    // A failed exchange loads the stored value into seen, and the loop ends once that is as late:
    // with 50 stored, a late 40 changes nothing. Relaxed order is enough, as no other data is
    // published with the number.
    while (seen < ticks && !lastPing_.compare_exchange_weak(seen, ticks, std::memory_order_relaxed)) {}
}

std::optional<Clock::TimePoint> WebSocketServer::lastPing() const {
    auto ticks = lastPing_.load(std::memory_order_relaxed);
    if (ticks == kNoPing) return std::nullopt;
    return Clock::TimePoint(Clock::Duration(ticks));
}

// Checks the token, then makes the client reachable, collects the owner's extras, sends
// authSuccess and reports the client connected. Each co_await lets other work run on the strand,
// so the deadline or a disconnect may take the connection away meanwhile; it is looked up again
// before the steps that need it.
asio::awaitable<WebSocketServer::Receive> WebSocketServer::runHandshake(std::shared_ptr<Connection> connection,
                                                                        WSPacket authPacket) {
    const std::string clientId = connection->clientId;
    // Copied out, because the packet itself is handed to onAuthSuccess() later.
    std::string token(*authPacket.value("token"));
    bool valid = false;
    bool busy = false;
    try {
        // With no validator set, every token is refused.
        valid = validateToken_ ? co_await validateToken_(std::move(token)) : false;
    } catch (const TokenCheckBusy&) {
        busy = true;
    } catch (const std::exception&) {
        valid = false;
    }
    // Busy says nothing about the token, so unlike a refusal it is not counted against the host.
    if (busy) {
        note("LAN auth failed for " + connection->hostKey + ": token checks busy");
        sendOnStrand(WSPacket(WSAction::authFail, WSPacket::Payload{{"reason", std::string(TokenCheckBusy::kReason)}}),
                     clientId);
        disconnectOnStrand(clientId);
        co_return Receive::stop;
    }
    if (!valid) {
        note("LAN auth failed for " + connection->hostKey + ": token refused");
        recordAuthFailure(connection->hostKey);
        sendOnStrand(WSPacket(WSAction::authFail), clientId);
        disconnectOnStrand(clientId);
        co_return Receive::stop;
    }
    // The deadline or a failure may have closed it while the check ran.
    if (!connections_.contains(clientId)) co_return Receive::stop;
    // From here it no longer counts towards the limits on waiting connections, and a newcomer
    // cannot push it out.
    leavePending(*connection);
    // Done before onAuthSuccess() runs, so the owner can already send() to this client from inside
    // that callback.
    makeReachable(clientId, connection);

    WSPacket::Payload payload;
    if (auto fingerprint = certificateFingerprint()) payload["fingerprint"] = *fingerprint;
    if (onAuthSuccess) {
        try {
            auto extra = co_await onAuthSuccess(clientId, authPacket);
            // An extra named "fingerprint" would replace the server's own entry.
            for (auto& [key, value] : extra) payload[key] = std::move(value);
        } catch (const std::exception&) {
            // The owner's extras are optional; the session still starts.
        }
    }
    std::optional<WSPacket::Payload> body;
    if (!payload.empty()) body = std::move(payload);
    sendOnStrand(WSPacket(WSAction::authSuccess, std::move(body)), clientId);

    // The client may have left while onAuthSuccess() ran. Reporting it connected now would leave
    // the owner with a client whose disconnect is never reported.
    if (!connections_.contains(clientId)) co_return Receive::stop;
    // Recorded before the callback, so a disconnect from here on is reported to the owner.
    reportedConnected_.insert(clientId);
    if (onClientConnected) onClientConnected(clientId);
    co_return Receive::authenticated;
}

// May be called again for the same client: the second call finds no connection, and erase() on
// reportedConnected_ returns 1 only once, so the owner hears of each disconnect once.
void WebSocketServer::disconnectOnStrand(const std::string& clientId) {
    auto found = connections_.find(clientId);
    if (found != connections_.end()) {
        // Moved out before the erase, so the connection outlives its map entry for the steps
        // below.
        auto connection = std::move(found->second);
        connections_.erase(found);
        leavePending(*connection);
        connection->authTimer.reset();
        connection->close();
    }
    // Comes before the report: handOff() checks under the same lock, so no packet is handed on
    // after the owner has heard that the client is gone.
    makeUnreachable(clientId);
    if (reportedConnected_.erase(clientId) > 0 && onClientDisconnected) onClientDisconnected(clientId);
}

// ---- host and rate bookkeeping --------------------------------------------

bool WebSocketServer::isBanned(const std::string& host) {
    auto found = authFailures_.find(host);
    if (found == authFailures_.end() || !found->second.bannedUntil) return false;
    if (clock_.now() < *found->second.bannedUntil) return true;
    // A ban that has run out takes the old count with it, so the host starts again from zero.
    authFailures_.erase(found);
    return false;
}

void WebSocketServer::recordAuthFailure(const std::string& host) {
    auto now = clock_.now();
    auto [found, inserted] = authFailures_.try_emplace(host, AuthFailure{0, now, std::nullopt});
    AuthFailure& entry = found->second;
    // The window is measured from the first failure, not the latest. A failure after its end
    // starts a new count, which the next line brings to 1.
    if (now - entry.firstFailure > kFailureWindow) entry = AuthFailure{0, now, std::nullopt};
    entry.count += 1;
    if (entry.count < kFailuresBeforeBan) return;
    bool alreadyBanned = entry.bannedUntil && now < *entry.bannedUntil;
    // Connections admitted before the ban can still fail, and each failure moves its end further
    // out. Only the start of the ban is logged.
    entry.bannedUntil = now + kBanDuration;
    if (!alreadyBanned) {
        note("LAN host " + host + " banned for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kBanDuration).count()) + " s after " +
             std::to_string(entry.count) + " refused tokens");
    }
}

// ---- connections that have not authenticated ------------------------------

bool WebSocketServer::admitPending(Connection& connection) {
    const std::string& host = connection.hostKey;
    // The host's own limit comes before the overall one, so a crowding host first loses
    // connections of its own and not those of others.
    while (pendingPerHost_[host] >= limits_.maxPendingPerHost) {
        if (!dropOldestPending(&host)) {
            if (pendingPerHost_[host] == 0) pendingPerHost_.erase(host);
            note("LAN connection from " + host + " refused: its " + std::to_string(limits_.maxPendingPerHost) +
                 " waiting connections are all signing in");
            return false;
        }
        // insert() succeeds only for a host not yet listed, so its flood is logged once until
        // leavePending() forgets the host.
        if (crowdingHosts_.insert(host).second)
            note("LAN connection flood from " + host + ": " + std::to_string(limits_.maxPendingPerHost) +
                 " connections waiting for auth; closing its oldest ones");
    }
    while (pendingOrder_.size() >= limits_.maxPending) {
        if (!dropOldestPending(nullptr)) {
            // Reading the count with operator[] made an entry even for a host with nothing
            // waiting. It is removed, or refused hosts would pile up in the map.
            if (pendingPerHost_[host] == 0) pendingPerHost_.erase(host);
            note("LAN connection from " + host + " refused: " + std::to_string(limits_.maxPending) +
                 " waiting connections are all signing in");
            return false;
        }
        droppedInCrowd_ += 1;
        if (!crowded_) {
            crowded_ = true;
            note("LAN connection flood: " + std::to_string(limits_.maxPending) +
                 " connections waiting for auth (newest from " + host + "); closing the oldest ones");
        }
    }
    // Rising numbers record the order of arrival. The number also marks the connection as waiting
    // and is the key by which leavePending() finds its entry.
    connection.pendingSeq = nextPendingSeq_++;
    pendingOrder_.emplace(*connection.pendingSeq, connection.clientId);
    pendingPerHost_[host] += 1;
    return true;
}

void WebSocketServer::leavePending(Connection& connection) {
    // Without a number the connection is not counted, so a second call, or one for a client that
    // has signed in, changes nothing.
    if (!connection.pendingSeq) return;
    pendingOrder_.erase(*connection.pendingSeq);
    connection.pendingSeq.reset();
    auto count = pendingPerHost_.find(connection.hostKey);
    // The entry goes with the host's last waiting connection, so the map holds only hosts that
    // have some waiting.
    if (count != pendingPerHost_.end() && --count->second == 0) {
        pendingPerHost_.erase(count);
        crowdingHosts_.erase(connection.hostKey);
    }
    // With nobody waiting, nothing could be dropped to make room, and the ceiling would only turn
    // newcomers away. It is learned anew when descriptors run out again.
    if (pendingOrder_.empty()) descriptorCeiling_.reset();
    // The flood ends only at half the limit, so a count that hovers around the limit does not log
    // a start and an end over and over. With a limit of 100, it is over at 50.
    if (crowded_ && pendingOrder_.size() <= limits_.maxPending / 2) {
        crowded_ = false;
        note("LAN connection flood over: " + std::to_string(droppedInCrowd_) + " connections closed");
        droppedInCrowd_ = 0;
    }
}

// Ends the longest-waiting connection, of the given host or, with null, of any host. False means
// that none can give way: those that match are checking their tokens, or there are none.
bool WebSocketServer::dropOldestPending(const std::string* host) {
    for (auto& [seq, id] : pendingOrder_) {
        auto found = connections_.find(id);
        if (found == connections_.end()) continue;
        if (host && found->second->hostKey != *host) continue;
        // A phone waiting on its token check is not given up for a newcomer.
        if (found->second->checkingToken) continue;
        auto connection = std::move(found->second);
        connections_.erase(found);
        // Erases the entry of pendingOrder_ on which the loop stands, so the loop must not go on
        // after this; the function returns instead.
        leavePending(*connection);
        connection->authTimer.reset();
        connection->abort();
        return true;
    }
    return false;
}

void WebSocketServer::descriptorsRanOut(const boost::system::error_code& error) {
    // First of all, so that what follows has descriptors to work with.
    reserve_.clear();
    bool firstTime = !descriptorCeiling_;
    std::size_t ceiling = connections_.size();
    // While a ceiling is known it only goes down; leavePending() lifts it.
    if (descriptorCeiling_) ceiling = std::min(ceiling, *descriptorCeiling_);
    // Stored before the dropping starts, because leavePending() may reset it on the way and that
    // reset must stand. The loop below works with the local copy.
    descriptorCeiling_ = ceiling;
    // The aim is 32 free places: at 200 connections and a ceiling of 200, it drops until 168 are
    // left or nobody more can be dropped.
    std::size_t dropped = 0;
    while (connections_.size() + kDescriptorHeadroom > ceiling && dropOldestPending(nullptr)) ++dropped;
    // Dropping the last pending connection lifts the ceiling; the next
    // newcomer then finds out anew how many fit.
    if (!firstTime) return;
    note("LAN server out of descriptors (" + error.message() + ") at " + std::to_string(ceiling) + " connections" +
         (dropped > 0 ? "; closing the oldest connections waiting for auth" : ""));
}

// An open socket takes up a descriptor without being connected to anything, and clearing reserve_
// gives them all back at once.
void WebSocketServer::holdReserve() {
    while (reserve_.size() < kReservedDescriptors) {
        tcp::socket spare(strand_);
        beast::error_code ec;
        spare.open(tcp::v4(), ec);
        // A partly filled reserve is no error; acceptLoop() tries again before its next accept.
        if (ec) return;
        setCloseOnExec(spare.native_handle());
        reserve_.push_back(std::move(spare));
    }
}

void WebSocketServer::note(const std::string& line) {
    if (!onLog) return;
    auto now = clock_.now();
    // A window opens with the first line after the previous one has ended; no timer is involved.
    // Of 30 lines in one window, 20 are written and 10 counted, and that count is written ahead of
    // the first line after the window.
    if (now >= logWindowEnd_) {
        if (logLinesHeldBack_ > 0)
            onLog("(" + std::to_string(logLinesHeldBack_) + " more LAN server notices not logged)");
        logWindowEnd_ = now + kLogWindow;
        logLinesInWindow_ = 0;
        logLinesHeldBack_ = 0;
    }
    if (logLinesInWindow_ >= kLogBurst) {
        logLinesHeldBack_ += 1;
        return;
    }
    logLinesInWindow_ += 1;
    onLog(line);
}

// The port is left out, so all connections from one address share the same ban and the same
// waiting limit.
std::string WebSocketServer::hostKey(const asio::ip::address& address) { return address.to_string(); }

// Works on the numeric text of the address, never on a host name, so comparing prefixes is enough.
// IPv4 passes for loopback, private and link-local ranges; of IPv6, only ::1 and addresses
// beginning with fe80: pass.
bool WebSocketServer::isAllowedSource(std::string_view host) {
    if (host == "127.0.0.1" || host == "::1") return true;
    if (startsWith(host, "127.") || startsWith(host, "10.") || startsWith(host, "192.168.")) return true;
    if (startsWith(host, "172.") && secondPartIn(host, 16, 31)) return true;
    if (startsWith(host, "169.254.") || startsWith(host, "fe80:")) return true;
    if (startsWith(host, "100.") && secondPartIn(host, 64, 127)) return true;
    return false;
}

// ---- sending --------------------------------------------------------------

void WebSocketServer::sendOnStrand(const WSPacket& packet, const std::string& clientId) {
    // Looks in connections_ and not in reachable_, because refusals go to clients that have not
    // signed in.
    auto found = connections_.find(clientId);
    if (found == connections_.end()) return;
    std::shared_ptr<const std::string> text;
    try {
        text = std::make_shared<const std::string>(packet.encode());
    } catch (const std::exception&) {
        return;
    }
    found->second->answer(std::move(text));
}

void WebSocketServer::makeReachable(const std::string& clientId, std::shared_ptr<Connection> connection) {
    std::lock_guard lock(reachableMutex_);
    reachable_.insert_or_assign(clientId, std::move(connection));
}

void WebSocketServer::handOff(const std::string& clientId, WSPacket packet, bool sealed) {
    // Under the lock that makes it unreachable: no packet is handed on once
    // the client may have been reported gone.
    std::lock_guard lock(reachableMutex_);
    // The callback runs with reachableMutex_ held. It must not call send() or broadcast(), which
    // take the same mutex, and it should be short, since other senders wait for it.
    if (reachable_.contains(clientId)) onPacketArrived(clientId, std::move(packet), sealed);
}

void WebSocketServer::makeUnreachable(const std::string& clientId) {
    std::lock_guard lock(reachableMutex_);
    reachable_.erase(clientId);
}

// The shared pointer keeps the connection alive for the caller after the lock is released, even
// when the client is disconnected meanwhile.
std::shared_ptr<WebSocketServer::Connection> WebSocketServer::reachable(const std::string& clientId) const {
    std::lock_guard lock(reachableMutex_);
    auto found = reachable_.find(clientId);
    return found == reachable_.end() ? nullptr : found->second;
}

// A snapshot, so callers can send to the clients without holding the lock; a client may be gone by
// the time its message is sent.
std::vector<std::shared_ptr<WebSocketServer::Connection>> WebSocketServer::allReachable() const {
    std::vector<std::shared_ptr<Connection>> all;
    std::lock_guard lock(reachableMutex_);
    all.reserve(reachable_.size());
    for (const auto& [id, connection] : reachable_) all.push_back(connection);
    return all;
}

// A message together with its connection instead of the client id, so it needs no second lookup
// and keeps the connection alive until it is passed on.
struct WebSocketServer::HeldSend {
    std::shared_ptr<Connection> connection;
    Connection::Outgoing message;
};

void WebSocketServer::deliver(HeldSend send) {
    // Away from the owner's executor the message goes straight to its connection. heldSends_ has
    // no lock and may be touched only where this test holds.
    if (!holdsSendsHere()) {
        send.connection->send(std::move(send.message));
        return;
    }
    // Only the first held message posts a task; those that follow before it runs leave with it.
    if (heldSends_.empty())
        asio::post(*owner_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->sendHeld();
        });
    heldSends_.push_back(std::move(send));
}

void WebSocketServer::sendHeld() {
    // Emptied before anything is sent, so messages held later post a task of their own. When
    // stop() or disconnect() has sent the messages early, the task already posted finds nothing to
    // do.
    auto held = std::move(heldSends_);
    heldSends_.clear();
    // Each client's messages, in the order sent, in one trip to its strand.
    std::vector<std::pair<std::shared_ptr<Connection>, std::vector<Connection::Outgoing>>> bursts;
    for (auto& send : held) {
        // Held messages A1, B1, A2 become two bursts, A1 with A2 and B1 alone. Order is kept
        // within a client, not between clients.
        auto burst = std::find_if(bursts.begin(), bursts.end(),
                                  [&](const auto& entry) { return entry.first == send.connection; });
        if (burst == bursts.end()) burst = bursts.insert(bursts.end(), {send.connection, {}});
        burst->second.push_back(std::move(send.message));
    }
    for (auto& [connection, messages] : bursts) connection->sendAll(std::move(messages));
}

void WebSocketServer::send(const WSPacket& packet, const std::string& clientId, SendReceipt receipt) {
    auto connection = reachable(clientId);
    // A client that has not signed in or has left gets nothing, and neither does anyone when
    // encoding fails below. The receipt is then dropped without being called here.
    if (!connection) return;
    std::shared_ptr<const std::string> text;
    try {
        text = std::make_shared<const std::string>(packet.encode());
    } catch (const std::exception&) {
        return;
    }
    deliver({std::move(connection), {std::move(text), nullptr, std::move(receipt)}});
}

void WebSocketServer::broadcast(const WSPacket& packet) {
    auto connections = allReachable();
    if (connections.empty()) return;
    // Encoded once, and all clients share the same text.
    std::shared_ptr<const std::string> text;
    try {
        text = std::make_shared<const std::string>(packet.encode());
    } catch (const std::exception&) {
        return;
    }
    for (auto& connection : connections) deliver({std::move(connection), {text, nullptr, nullptr}});
}

void WebSocketServer::broadcastBinary(Bytes bytes, std::function<void(bool)> done) {
    broadcastBinary(std::make_shared<const Bytes>(std::move(bytes)), std::move(done));
}

namespace {
// Tells the sender of one frame, once the last client has let go of it,
// whether every client sent it.
struct FrameOutcome {
    explicit FrameOutcome(std::function<void(bool)> done) : done(std::move(done)) {}
    // Runs on whatever thread lets go of the last reference. An exception from done would leave a
    // destructor and end the program, so done must not throw.
    ~FrameOutcome() { done(!skipped.load()); }
    // A copy would call done a second time from its own destructor.
    FrameOutcome(const FrameOutcome&) = delete;
    FrameOutcome& operator=(const FrameOutcome&) = delete;
    std::function<void(bool)> done;
    std::atomic<bool> skipped{false};
};
}  // namespace

void WebSocketServer::broadcastBinary(std::shared_ptr<const Bytes> bytes, std::function<void(bool)> done) {
    if (!bytes) return;
    // With no client reachable, nothing else holds the outcome, so done(true) is called as this
    // function returns. Null bytes return earlier, without calling done.
    auto outcome = done ? std::make_shared<FrameOutcome>(std::move(done)) : nullptr;
    for (auto& connection : allReachable()) {
        std::function<void()> skipped;
        // The copy of outcome in this callback keeps it alive as long as the connection holds the
        // message, which is what delays done until the last client is finished.
        if (outcome) skipped = [outcome] { outcome->skipped = true; };
        deliver({std::move(connection), {nullptr, bytes, nullptr, std::move(skipped)}});
    }
}

void WebSocketServer::disconnect(const std::string& clientId) {
    // What the owner sent before goes ahead of the close.
    if (holdsSendsHere()) sendHeld();
    // Only posted: the client may still be reachable when disconnect() returns. A server destroyed
    // meanwhile has closed its connections itself.
    asio::post(strand_, [weak = weak_from_this(), clientId] {
        if (auto self = weak.lock()) self->disconnectOnStrand(clientId);
    });
}

// ---- published state ------------------------------------------------------

std::uint16_t WebSocketServer::port() const {
    std::lock_guard lock(publishedMutex_);
    return boundPort_;
}

std::optional<std::string> WebSocketServer::certificateFingerprint() const {
    std::lock_guard lock(publishedMutex_);
    return certificateFingerprint_;
}

asio::awaitable<std::set<std::string>> WebSocketServer::authenticatedClients() {
    // Read on the strand, so the answer does not fall in the middle of a connect or disconnect
    // step there.
    auto read = runOn(strand_, readOnStrand(shared_from_this()));
    auto state = co_await std::move(read);
    co_return std::move(state.first);
}

asio::awaitable<std::size_t> WebSocketServer::connectionCount() {
    auto read = runOn(strand_, readOnStrand(shared_from_this()));
    auto state = co_await std::move(read);
    // Includes connections still waiting to sign in, so it can exceed the number of authenticated
    // clients.
    co_return state.second;
}

asio::awaitable<std::pair<std::set<std::string>, std::size_t>> WebSocketServer::readOnStrand(
    std::shared_ptr<WebSocketServer> self) {
    std::set<std::string> authenticated;
    {
        // Being on the strand covers connections_, but reachable_ is also read from elsewhere and
        // needs its own lock.
        std::lock_guard lock(self->reachableMutex_);
        for (const auto& [id, connection] : self->reachable_) authenticated.insert(id);
    }
    co_return std::make_pair(std::move(authenticated), self->connections_.size());
}

}  // namespace bexil
