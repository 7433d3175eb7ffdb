#include "daemon/core/RelayClient.hpp"

#include <cmath>
#include <deque>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "daemon/core/GatheringStream.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

struct RelayClient::Endpoint {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

namespace {

using Endpoint = RelayClient::Endpoint;

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    error_code ec;
    auto address = asio::ip::make_address_v4(std::string(host), ec);
    return !ec && address.is_loopback();
}

// The relay endpoint, or nothing for text that is no usable URL. Plain ws://
// is accepted for loopback only, so tokens never cross a network in clear.
std::optional<Endpoint> parseEndpoint(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const auto& url = *parsed;
    Endpoint endpoint;
    if (url.scheme() == "wss") {
        endpoint.tls = true;
    } else if (url.scheme() != "ws") {
        return std::nullopt;
    }
    endpoint.host = std::string(url.host_address());
    if (endpoint.host.empty()) return std::nullopt;
    if (!endpoint.tls && !isLoopbackHost(endpoint.host)) return std::nullopt;
    endpoint.port = url.has_port() ? std::string(url.port()) : (endpoint.tls ? "443" : "80");
    endpoint.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
    return endpoint;
}

std::shared_ptr<asio::ssl::context> systemTlsContext() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

// The read buffer keeps its room up to this size between messages.
constexpr std::size_t kKeptReadBytes = 1024 * 1024;

double realRandom() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

// One WebSocket of the relay link with its own write queue: Beast allows one
// write at a time, so text, binary, ping and close go out in order. Nothing
// leaves before the auth frame: the relay takes the first frame as the login.
// What waits is capped in bytes, and a write or a goodbye that the relay
// does not take in time cuts the socket off, which fails its read.
class RelayClient::Socket : public std::enable_shared_from_this<Socket> {
public:
    struct Outgoing {
        enum class Kind { text, binary, ping, close } kind;
        std::string data;
        std::function<void(bool)> done;
    };

    explicit Socket(Clock& clock) : clock_(clock) {}
    virtual ~Socket() = default;
    virtual asio::awaitable<error_code> open(const Endpoint& endpoint) = 0;
    virtual asio::awaitable<error_code> read(beast::flat_buffer& buffer, bool& binary) = 0;
    virtual void abort() = 0;

    // Frames handed over while the socket opens wait for it.
    void enqueue(Outgoing item) {
        if (closed_) {
            if (item.done) item.done(false);
            return;
        }
        queuedBytes_ += item.data.size();
        queue_.push_back(std::move(item));
        if (queuedBytes_ > kMaxQueuedBytes) {
            fail();
            return;
        }
        pump();
    }

    // Ahead of everything already waiting.
    void enqueueAuth(std::string frame) {
        if (closed_) return;
        queuedBytes_ += frame.size();
        queue_.push_front({Outgoing::Kind::text, std::move(frame), {}});
        authQueued_ = true;
        pump();
    }

    void markOpen() {
        open_ = true;
        pump();
    }

    // The socket is cut off: what waits is reported as not sent.
    void fail() {
        abort();
        finish();
    }

    bool isClosed() const noexcept { return closed_; }

    // Close code 1001 once the socket is open and has said who it is, cut
    // off when that is not said within the grace; before that the
    // connection attempt is cut off.
    void close() {
        if (closed_ || closing_) return;
        closing_ = true;
        if (open_ && authQueued_) {
            std::weak_ptr<Socket> weak = shared_from_this();
            closeDeadline_ = clock_.schedule(executor_, kCloseGrace, [weak] {
                if (auto self = weak.lock()) self->fail();
            });
            queue_.push_back({Outgoing::Kind::close, {}, {}});
            pump();
        } else {
            fail();
        }
    }

    bool pongPending = false;

protected:
    // `more`: the queue goes on after this item, so its bytes may wait to
    // leave with the ones that follow.
    virtual asio::awaitable<error_code> writeOne(Outgoing& item, bool more) = 0;

    asio::any_io_executor executor_;

private:
    void pump() {
        if (writing_ || !open_ || !authQueued_ || queue_.empty() || closed_) return;
        writing_ = true;
        asio::co_spawn(executor_, drain(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> drain(std::shared_ptr<Socket> self) {
        while (!self->queue_.empty() && !self->closed_) {
            Outgoing item = std::move(self->queue_.front());
            self->queue_.pop_front();
            self->queuedBytes_ -= item.data.size();
            bool isClose = item.kind == Outgoing::Kind::close;
            self->writeStarted_ = self->clock_.now();
            self->writeInFlight_ = true;
            self->watchWrite(kWriteDeadline);
            error_code ec = co_await self->writeOne(item, !self->queue_.empty());
            self->writeInFlight_ = false;
            if (item.done) item.done(!ec);
            if (isClose || ec) self->finish();
        }
        self->writing_ = false;
    }

    // One watch for all writes, looking again when it fires rather than
    // armed anew for each frame: a write still going kWriteDeadline after it
    // began cuts the socket off.
    void watchWrite(Clock::Duration delay) {
        if (writeWatch_) return;
        std::weak_ptr<Socket> weak = shared_from_this();
        writeWatch_ = clock_.schedule(executor_, delay, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->writeWatch_.reset();
            if (!self->writeInFlight_ || self->closed_) return;
            const auto end = self->writeStarted_ + kWriteDeadline;
            if (const auto now = self->clock_.now(); end > now) {
                self->watchWrite(end - now);
                return;
            }
            self->fail();
        });
    }

    void finish() {
        closed_ = true;
        closeDeadline_.reset();
        writeWatch_.reset();
        auto waiting = std::move(queue_);
        queue_.clear();
        queuedBytes_ = 0;
        for (auto& item : waiting)
            if (item.done) item.done(false);
    }

    Clock& clock_;
    std::deque<Outgoing> queue_;
    std::size_t queuedBytes_ = 0;
    std::unique_ptr<ScheduledTimer> closeDeadline_;
    std::unique_ptr<ScheduledTimer> writeWatch_;
    Clock::TimePoint writeStarted_{};
    bool writeInFlight_ = false;
    bool writing_ = false;
    bool open_ = false;
    bool authQueued_ = false;
    bool closing_ = false;
    bool closed_ = false;
};

namespace {

using GatheringTcp = GatheringStream<beast::tcp_stream>;

template <class Stream>
class SocketImpl final : public RelayClient::Socket {
    static constexpr bool kPlain = std::is_same_v<Stream, websocket::stream<GatheringTcp>>;

public:
    SocketImpl(asio::any_io_executor executor, Clock& clock, std::shared_ptr<asio::ssl::context> tls)
        : Socket(clock), tls_(std::move(tls)) {
        executor_ = executor;
        if constexpr (kPlain) {
            ws_ = std::make_unique<Stream>(executor);
        } else {
            ws_ = std::make_unique<Stream>(executor, *tls_);
        }
        ws_->read_message_max(RelayClient::kMaxMessageBytes);
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) pongPending = false;
        });
    }

    asio::awaitable<error_code> open(const Endpoint& endpoint) override {
        error_code ec;
        tcp::resolver resolver(executor_);
        auto results = co_await resolver.async_resolve(endpoint.host, endpoint.port,
                                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        auto& tcpLayer = beast::get_lowest_layer(*ws_);
        tcpLayer.expires_after(std::chrono::seconds(15));
        co_await tcpLayer.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        // Small frames go out at once: an answer must not wait for the
        // relay to acknowledge the frame before it.
        error_code ignored;
        tcpLayer.socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (!kPlain) {
            auto* ssl = ws_->next_layer().native_handle();
            SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
            SSL_set1_host(ssl, endpoint.host.c_str());
            SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
            co_await ws_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
        }
        tcpLayer.expires_never();
        ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        std::string host = endpoint.host + ":" + endpoint.port;
        co_await ws_->async_handshake(host, endpoint.target, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<error_code> read(beast::flat_buffer& buffer, bool& binary) override {
        error_code ec;
        co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        binary = ws_->got_binary();
        co_return ec;
    }

    void abort() override {
        error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    }

protected:
    asio::awaitable<error_code> writeOne(Outgoing& item, bool more) override {
        error_code ec;
        gathering().gather(more);
        switch (item.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary:
            ws_->binary(item.kind == Outgoing::Kind::binary);
            co_await ws_->async_write(asio::buffer(item.data), asio::redirect_error(asio::use_awaitable, ec));
            break;
        case Outgoing::Kind::ping: co_await ws_->async_ping({}, asio::redirect_error(asio::use_awaitable, ec)); break;
        case Outgoing::Kind::close:
            co_await ws_->async_close(websocket::close_code::going_away, asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        co_return ec;
    }

private:
    GatheringTcp& gathering() {
        if constexpr (kPlain)
            return ws_->next_layer();
        else
            return ws_->next_layer().next_layer();
    }

    std::shared_ptr<asio::ssl::context> tls_;
    std::unique_ptr<Stream> ws_;
};

using PlainSocket = SocketImpl<websocket::stream<GatheringTcp>>;
using TlsSocket = SocketImpl<websocket::stream<beast::ssl_stream<GatheringTcp>>>;

}  // namespace

std::shared_ptr<RelayClient> RelayClient::create(asio::any_io_executor executor, Clock& clock, Options options) {
    return std::shared_ptr<RelayClient>(new RelayClient(std::move(executor), clock, std::move(options)));
}

RelayClient::RelayClient(asio::any_io_executor executor, Clock& clock, Options options)
    : strand_(asio::make_strand(std::move(executor))), clock_(clock), options_(std::move(options)) {
    if (!options_.random) options_.random = realRandom;
}

RelayClient::~RelayClient() = default;

void RelayClient::setOnPacketReceived(std::function<void(WSPacket)> callback) {
    asio::dispatch(strand_, [self = shared_from_this(), callback = std::move(callback)]() mutable {
        self->onPacketReceived_ = std::move(callback);
    });
}

void RelayClient::setOnBinaryReceived(std::function<void(Bytes)> callback) {
    asio::dispatch(strand_, [self = shared_from_this(), callback = std::move(callback)]() mutable {
        self->onBinaryReceived_ = std::move(callback);
    });
}

void RelayClient::setOnDisconnected(std::function<void()> callback) {
    asio::dispatch(strand_, [self = shared_from_this(), callback = std::move(callback)]() mutable {
        self->onDisconnected_ = std::move(callback);
    });
}

void RelayClient::setOnConnectionStateChanged(std::function<void(bool, int)> callback) {
    asio::dispatch(strand_, [self = shared_from_this(), callback = std::move(callback)]() mutable {
        self->onConnectionStateChanged_ = std::move(callback);
    });
}

void RelayClient::setAuthToken(std::string token) {
    asio::dispatch(strand_, [self = shared_from_this(), token = std::move(token)]() mutable {
        self->authToken_ = std::move(token);
    });
}

asio::awaitable<std::optional<std::string>> RelayClient::authToken() {
    auto read = runOn(strand_, [self = shared_from_this()] { return self->authToken_; });
    co_return co_await std::move(read);
}

asio::awaitable<int> RelayClient::reconnectAttempts() {
    auto read = runOn(strand_, [self = shared_from_this()] { return self->reconnectAttempts_; });
    co_return co_await std::move(read);
}

asio::awaitable<void> RelayClient::connect(std::string token, std::optional<MachineAuthIdentity> identity) {
    auto body = [](std::shared_ptr<RelayClient> self, std::string token,
                   std::optional<MachineAuthIdentity> identity) -> asio::awaitable<void> {
        self->authToken_ = token;
        if (identity) self->machineIdentity_ = std::move(identity);
        self->isIntentionalDisconnect_ = false;
        if (!self->isReconnecting_) self->reconnectAttempts_ = 0;
        self->isReconnecting_ = false;
        co_await self->openConnection(std::move(token));
    };
    auto op = runOn(strand_, body(shared_from_this(), std::move(token), std::move(identity)));
    co_await std::move(op);
}

asio::awaitable<void> RelayClient::disconnect() {
    auto body = [](std::shared_ptr<RelayClient> self) -> asio::awaitable<void> {
        self->isIntentionalDisconnect_ = true;
        // What the closing socket still reads is stale: it must not bring
        // the link back up.
        ++self->reconnectGeneration_;
        self->pingTask_.reset();
        self->closeSocket();
        bool wasConnected = self->isConnected_;
        self->setConnected(false);
        self->reconnectAttempts_ = 0;
        self->isReconnecting_ = false;
        self->reconnectTasks_.clear();
        // Told apart from a drop: nothing reconnects after this one.
        if (wasConnected && self->onDisconnected_) self->onDisconnected_();
        co_return;
    };
    auto op = runOn(strand_, body(shared_from_this()));
    co_await std::move(op);
}

asio::awaitable<void> RelayClient::forceReconnect() {
    auto body = [](std::shared_ptr<RelayClient> self) -> asio::awaitable<void> {
        if (self->isIntentionalDisconnect_) co_return;
        ++self->reconnectGeneration_;
        self->reconnectAttempts_ = 0;
        self->pingTask_.reset();
        self->reconnectTasks_.clear();
        self->closeSocket();
        self->setConnected(false);
        self->isReconnecting_ = false;
        std::optional<std::string> fresh;
        if (self->options_.refreshSession) fresh = co_await self->options_.refreshSession();
        if (self->isIntentionalDisconnect_) co_return;
        if (fresh) {
            self->authToken_ = *fresh;
            co_await self->openConnection(*fresh);
        } else if (self->authToken_) {
            co_await self->openConnection(*self->authToken_);
        } else {
            self->scheduleReconnect();
        }
    };
    auto op = runOn(strand_, body(shared_from_this()));
    co_await std::move(op);
}

void RelayClient::send(const WSPacket& packet) { sendText(packet.encode()); }

void RelayClient::sendText(std::string text) { sendPacedText(std::move(text), nullptr); }

void RelayClient::sendPacedText(std::string text, SendReceipt receipt) {
    asio::dispatch(strand_,
                   [self = shared_from_this(), text = std::move(text), receipt = std::move(receipt)]() mutable {
                       if (!self->webSocket_) return;
                       std::function<void(bool)> done;
                       // The queued frame holds the receipt until it is written or dropped.
                       if (receipt) done = [receipt = std::move(receipt)](bool) {};
                       self->webSocket_->enqueue({Socket::Outgoing::Kind::text, std::move(text), std::move(done)});
                   });
}

void RelayClient::sendBinary(Bytes frame, std::function<void(bool)> done) {
    asio::dispatch(strand_, [self = shared_from_this(), frame = std::move(frame), done = std::move(done)]() mutable {
        if (!self->webSocket_) {
            if (done) done(false);
            return;
        }
        std::string data(frame.begin(), frame.end());
        self->webSocket_->enqueue({Socket::Outgoing::Kind::binary, std::move(data), std::move(done)});
    });
}

void RelayClient::setConnected(bool connected) {
    isConnected_ = connected;
    connectedMirror_.store(connected);
}

void RelayClient::closeSocket() {
    if (!webSocket_) return;
    webSocket_->close();
    webSocket_.reset();
}

asio::awaitable<void> RelayClient::openConnection(std::string token) {
    auto endpoint = parseEndpoint(options_.relayURL);
    if (!endpoint) co_return;
    std::uint64_t generation = ++reconnectGeneration_;
    pingTask_.reset();
    // Every pending back-off task is stale from here on.
    reconnectTasks_.clear();
    closeSocket();

    std::shared_ptr<Socket> socket;
    if (endpoint->tls) {
        if (!options_.tls) options_.tls = systemTlsContext();
        socket = std::make_shared<TlsSocket>(strand_, clock_, options_.tls);
    } else {
        socket = std::make_shared<PlainSocket>(strand_, clock_, nullptr);
    }
    webSocket_ = socket;
    authToken_ = token;
    upSince_.reset();

    // The handshake goes on by itself: a relay that accepts and never
    // answers must not hold up whoever connects.
    asio::co_spawn(strand_, runSocket(weak_from_this(), socket, *endpoint, generation), asio::detached);
    co_await sendAuth(socket);
}

asio::awaitable<void> RelayClient::runSocket(std::weak_ptr<RelayClient> weak, std::shared_ptr<Socket> socket,
                                             Endpoint endpoint, std::uint64_t generation) {
    error_code ec = co_await socket->open(endpoint);
    auto self = weak.lock();
    if (!self) {
        socket->fail();
        co_return;
    }
    if (ec || socket->isClosed()) {
        socket->fail();
        self->handleReceive(false, false, {}, generation);
        co_return;
    }
    // Closed or replaced while the handshake ran.
    if (self->webSocket_ != socket || self->reconnectGeneration_ != generation) {
        socket->fail();
        co_return;
    }
    socket->markOpen();
    self.reset();
    co_await readLoop(std::move(weak), std::move(socket), generation);
}

asio::awaitable<void> RelayClient::sendAuth(std::shared_ptr<Socket> socket) {
    boost::json::object frame;
    frame["action"] = "auth";
    frame["token"] = authToken_.value_or("");
    frame["role"] = "machine";
    if (machineIdentity_) {
        auto identity = *machineIdentity_;
        auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
        std::string signedText = identity.machineId + ":" + std::to_string(millis) + ":" + identity.userId;
        try {
            Bytes signature = co_await identity.signer(toBytes(signedText));
            frame["machine_id"] = identity.machineId;
            frame["timestamp"] = millis;
            frame["signature"] = base64Encode(signature);
            frame["machinePublicKey"] = base64Encode(identity.publicKeyDER);
        } catch (const std::exception&) {
            // The frame goes without the machine keys; the relay refuses it
            // and the back-off takes over.
        }
    }
    socket->enqueueAuth(boost::json::serialize(frame));
}

asio::awaitable<void> RelayClient::readLoop(std::weak_ptr<RelayClient> weak, std::shared_ptr<Socket> socket,
                                            std::uint64_t generation) {
    // One buffer for the socket's life, read in place: a message is neither
    // copied out nor its room allocated anew.
    beast::flat_buffer buffer;
    for (;;) {
        bool binary = false;
        error_code ec = co_await socket->read(buffer, binary);
        auto self = weak.lock();
        if (!self) break;
        std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        bool current = generation == self->reconnectGeneration_;
        self->handleReceive(!ec, binary, data, generation);
        buffer.consume(buffer.size());
        if (buffer.capacity() > kKeptReadBytes) buffer.shrink_to_fit();
        if (ec || !current || !self->webSocket_ || generation != self->reconnectGeneration_) break;
    }
}

void RelayClient::handleReceive(bool ok, bool binary, std::string_view data, std::uint64_t generation) {
    if (generation != reconnectGeneration_) return;
    if (!ok) {
        bool wasConnected = isConnected_;
        setConnected(false);
        pingTask_.reset();
        if (wasConnected && onConnectionStateChanged_) onConnectionStateChanged_(false, reconnectAttempts_);
        if (!isIntentionalDisconnect_) scheduleReconnect();
        return;
    }
    if (!isConnected_) {
        setConnected(true);
        // The back-off is not reset here: a relay that answers once and
        // closes would otherwise be called again every two seconds.
        upSince_ = clock_.now();
        startPing();
        if (onConnectionStateChanged_) onConnectionStateChanged_(true, 0);
    }
    if (binary) {
        if (onBinaryReceived_) onBinaryReceived_(Bytes(data.begin(), data.end()));
        return;
    }
    try {
        auto packet = WSPacket::decode(data);
        if (onPacketReceived_) onPacketReceived_(std::move(packet));
    } catch (const std::exception&) {
        // Not a packet: dropped, the loop goes on.
    }
}

void RelayClient::startPing() {
    pingTask_ = scheduleRepeating(clock_, strand_, kPingInterval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->pingTask_) return;
        if (self->webSocket_) {
            // A pong still missing from the last round means the relay has
            // stopped answering.
            if (self->webSocket_->pongPending) {
                self->pingFailed();
                return;
            }
            self->webSocket_->pongPending = true;
            self->webSocket_->enqueue({Socket::Outgoing::Kind::ping, {}, [weak](bool sent) {
                                           auto me = weak.lock();
                                           if (me && !sent) me->pingFailed();
                                       }});
        }
    });
}

void RelayClient::pingFailed() {
    if (!isConnected_) return;
    // The socket is cut off rather than closed: a goodbye would only queue
    // behind whatever write the relay has stopped taking. Its read then
    // fails and reports the link down.
    if (webSocket_) {
        webSocket_->fail();
        return;
    }
    setConnected(false);
    pingTask_.reset();
    if (onConnectionStateChanged_) onConnectionStateChanged_(false, reconnectAttempts_);
    scheduleReconnect();
}

void RelayClient::scheduleReconnect() {
    if (isIntentionalDisconnect_) return;
    // Only a link that held for a while starts the back-off over.
    if (upSince_ && clock_.now() - *upSince_ >= kStableLink) reconnectAttempts_ = 0;
    upSince_.reset();
    int n = ++reconnectAttempts_;
    double power = std::ldexp(1.0, std::min(n, 30));
    double base = std::min(power, 60.0);
    double jitterLimit = std::min(0.3 * power, 10.0);
    double delay = base + options_.random() * jitterLimit;
    auto wholeSeconds = std::chrono::seconds(static_cast<std::int64_t>(delay));
    std::uint64_t generation = reconnectGeneration_;
    reconnectTasks_.push_back(clock_.schedule(strand_, wholeSeconds, [self = shared_from_this(), generation] {
        asio::co_spawn(self->strand_, self->reconnectTask(generation), asio::detached);
    }));
}

asio::awaitable<void> RelayClient::reconnectTask(std::uint64_t generation) {
    auto self = shared_from_this();
    if (isIntentionalDisconnect_ || reconnectGeneration_ != generation) co_return;
    std::optional<std::string> fresh;
    if (options_.refreshSession) fresh = co_await options_.refreshSession();
    // A disconnect that came while the session refreshed wins.
    if (isIntentionalDisconnect_) co_return;
    if (fresh) {
        authToken_ = *fresh;
        isReconnecting_ = true;
        co_await openConnection(*fresh);
    } else if (authToken_) {
        isReconnecting_ = true;
        co_await openConnection(*authToken_);
    } else {
        scheduleReconnect();
    }
}

}  // namespace bexil
