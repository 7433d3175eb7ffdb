#include "daemon/core/WebSocketServerConnection.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "shared/util/RunOn.hpp"

namespace bexil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// How long a closing connection may take to say goodbye before its socket
// is simply closed.
constexpr Clock::Duration kCloseGrace = 2s;
// How long a connection whose writes stand still may hold the receipts of
// what it was given: past it, the phone is taken for one that stopped
// reading, and what it holds no longer paces the shell for the others.
constexpr Clock::Duration kReceiptHold = 2s;

// A write's completion marked as the next step of the writer's own work:
// the scheduler runs it on the thread that wrote, after the handler that
// wrote, instead of waking another thread of the pool for it.
template <class Handler>
struct WriteDone {
    Handler handler;
    void operator()(const beast::error_code& ec, std::size_t written) { handler(ec, written); }
    friend bool asio_handler_is_continuation(WriteDone*) { return true; }
};

template <class Handler>
WriteDone<Handler> writeDone(Handler handler) {
    return WriteDone<Handler>{std::move(handler)};
}

}  // namespace

WebSocketServer::Connection::Connection(tcp::socket socket, std::shared_ptr<ssl::context> context, Clock& clock,
                                        std::string id, std::string host, Clock::Duration idleTimeout,
                                        std::weak_ptr<WebSocketServer> server)
    : clientId(std::move(id)),
      hostKey(std::move(host)),
      context_(std::move(context)),
      clock_(clock),
      idleTimeout_(idleTimeout),
      server_(std::move(server)),
      ws_(std::move(socket), *context_),
      idleTimer_(ws_.get_executor()) {}

void WebSocketServer::Connection::start(std::shared_ptr<Connection> self) {
    auto executor = self->ws_.get_executor();
    asio::co_spawn(executor, run(std::move(self)), asio::detached);
}

void WebSocketServer::Connection::send(Outgoing message) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
        self->accept(std::move(message));
    });
}

void WebSocketServer::Connection::sendAll(std::vector<Outgoing> messages) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), messages = std::move(messages)]() mutable {
        self->queueing_ = true;
        bool receipts = false;
        for (auto& message : messages) {
            receipts = receipts || message.receipt;
            self->accept(std::move(message));
        }
        self->queueing_ = false;
        self->pump();
        if (receipts) self->watchReceipts(kReceiptHold);
    });
}

void WebSocketServer::Connection::accept(Outgoing message) {
    if (authenticated_) {
        enqueue(std::move(message));
        return;
    }
    // Before the sign-in is answered a frame is skipped and a text waits.
    if (message.binary) {
        if (message.skipped) message.skipped();
        return;
    }
    if (closing_ || dead_ || !admitText(message.text->size())) return;
    held_.push_back(std::move(message));
}

void WebSocketServer::Connection::answer(std::shared_ptr<const std::string> text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
        self->enqueue(Outgoing{std::move(text), nullptr, nullptr, {}});
    });
}

void WebSocketServer::Connection::becomeAuthenticated() {
    authenticated_ = true;
    auto held = std::move(held_);
    held_.clear();
    for (auto& message : held) queueAdmitted(std::move(message));
}

void WebSocketServer::Connection::close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->beginClose(); });
}

void WebSocketServer::Connection::abort() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
        self->closing_ = true;
        self->hardClose();
    });
}

asio::awaitable<void> WebSocketServer::Connection::run(std::shared_ptr<Connection> self) {
    auto& ws = self->ws_;
    beast::error_code ec;
    co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !self->closing_) {
        ws.read_message_max(kMaxMessageBytes);
        ws.auto_fragment(false);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(beast::http::field::server, "Bexil"); }));
        // The server's deadlines cover the upgrade and the goodbye; the
        // idle check (not the stream's own timer, which is re-armed on
        // every read) covers the rest.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = websocket::stream_base::none();
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.control_callback(
            [connection = self.get()](websocket::frame_type, beast::string_view) { connection->heardFromPeer(); });
        co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || self->closing_) {
        self->hardClose();
        self->reportGone();
        co_return;
    }
    self->open_ = true;
    self->heardFromPeer();
    self->armIdleCheck(self->lastHeard_ + self->idleTimeout_ / 2);
    self->pump();

    beast::flat_buffer buffer;
    for (;;) {
        // Piece by piece, so a large message arriving slowly counts as
        // the peer being there.
        do {
            co_await ws.async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            self->heardFromPeer();
        } while (!ws.is_message_done());
        if (ec) break;
        std::optional<WSPacket> packet;
        try {
            packet = WSPacket::decode(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
        } catch (const std::exception&) {
            // Not a packet: no answer, and the connection stays as it is.
        }
        buffer.consume(buffer.size());
        if (!packet) continue;
        if (self->authenticated_) {
            self->handleAuthenticated(std::move(*packet));
            continue;
        }
        // The receive loop waits for the handshake: the next message
        // is read only once this one is answered.
        auto server = self->server_.lock();
        if (!server) break;
        Receive outcome = Receive::stop;
        try {
            auto answer = askServer(std::move(server), self, std::move(*packet));
            outcome = co_await std::move(answer);
        } catch (const std::exception&) {
            break;
        }
        // The server has let go of a client it stops reading from; the
        // close it asked for runs on its own.
        if (outcome == Receive::stop) co_return;
        // The answer was queued before the handshake came back here, so
        // what the owner sent meanwhile follows it.
        if (outcome == Receive::authenticated) self->becomeAuthenticated();
    }
    if (!self->closing_) self->hardClose();
    self->reportGone();
}

asio::awaitable<WebSocketServer::Receive> WebSocketServer::Connection::askServer(
    std::shared_ptr<WebSocketServer> server, std::shared_ptr<Connection> self, WSPacket packet) {
    auto strand = server->strand_;
    auto handling = server->handleUnauthenticated(std::move(self), std::move(packet));
    auto onStrand = runOn(strand, std::move(handling));
    co_return co_await std::move(onStrand);
}

void WebSocketServer::Connection::heardFromPeer() {
    lastHeard_ = std::chrono::steady_clock::now();
    pinged_ = false;
}

// One timer per connection, moved only when it fires: a peer silent for
// half the idle timeout gets a WebSocket ping, and one still silent at the
// end of it is dropped. Runs in real time, as TCP does.
void WebSocketServer::Connection::armIdleCheck(std::chrono::steady_clock::time_point at) {
    idleTimer_.expires_at(at);
    idleTimer_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
        auto self = weak.lock();
        if (!self || ec) return;
        self->idleCheck();
    });
}

void WebSocketServer::Connection::idleCheck() {
    if (closing_ || dead_) return;
    auto silentFor = std::chrono::steady_clock::now() - lastHeard_;
    if (silentFor < idleTimeout_ / 2) {
        armIdleCheck(lastHeard_ + idleTimeout_ / 2);
        return;
    }
    if (!pinged_) {
        pinged_ = true;
        if (!pingInFlight_) {
            pingInFlight_ = true;
            ws_.async_ping({}, [self = shared_from_this()](const beast::error_code&) { self->pingInFlight_ = false; });
        }
        armIdleCheck(lastHeard_ + idleTimeout_);
        return;
    }
    if (silentFor < idleTimeout_) {
        armIdleCheck(lastHeard_ + idleTimeout_);
        return;
    }
    hardClose();
}

// "ping" is answered here and never counted; everything else passes the
// rate window and goes to the owner, straight from here where the owner
// takes it so, else through the server's strand. An envelope is opened
// here where the owner opens them so, and a "ping" inside it answered
// here too. A packet past the window is answered here, with the refusal.
void WebSocketServer::Connection::handleAuthenticated(WSPacket packet) {
    auto server = server_.lock();
    if (!server || closing_) return;
    if (packet.action() == WSAction::ping) {
        answerPing(*server, packet);
        return;
    }
    if (isRateLimited()) {
        reply(*server, window_.refusal(packet));
        return;
    }
    if (server->onPacketArrived) {
        std::optional<WSPacket> opened;
        if (packet.action() == WSAction::e2eEncrypted && server->openEnvelope)
            opened = server->openEnvelope(clientId, packet);
        if (!opened) {
            server->handOff(clientId, std::move(packet), false);
            return;
        }
        if (opened->action() == WSAction::ping) {
            answerPing(*server, *opened);
            return;
        }
        server->handOff(clientId, std::move(*opened), true);
        return;
    }
    asio::post(server->strand_, [server, id = clientId, packet = std::move(packet)]() mutable {
        server->deliverPacket(id, std::move(packet));
    });
}

void WebSocketServer::Connection::answerPing(WebSocketServer& server, const WSPacket& ping) {
    server.notePing(clock_.now());
    reply(server, WSPacket(WSAction::pong, std::nullopt, ping.id()));
}

void WebSocketServer::Connection::reply(WebSocketServer& server, const WSPacket& packet) {
    try {
        enqueue(Outgoing{std::make_shared<const std::string>(packet.encode()), nullptr, nullptr, {}});
    } catch (const std::exception& e) {
        // The notice's window is the server's state: it is kept on the server's strand.
        asio::post(server.strand_, [server = server.shared_from_this(),
                                    line = "LAN " + std::string(rawValue(packet.action())) + " to " + hostKey +
                                           " not sent: " + e.what()] { server->note(line); });
    }
}

bool WebSocketServer::Connection::isRateLimited() { return !window_.admit(clock_.now()); }

void WebSocketServer::Connection::enqueue(Outgoing message) {
    if (closing_ || dead_) return;
    if (message.binary) {
        // One frame per client at a time: a late frame is worse than a
        // missing one, and the queue must not grow behind a slow reader.
        if (binaryPending_) {
            if (auto server = server_.lock()) ++server->droppedFrames_;
            if (message.skipped) message.skipped();
            return;
        }
        binaryPending_ = true;
    } else if (!admitText(message.text->size())) {
        return;
    }
    queueAdmitted(std::move(message));
}

// Held before the sign-in or queued after it, a text counts once against
// the bound: past it, the phone is taken for one that stopped reading.
bool WebSocketServer::Connection::admitText(std::size_t bytes) {
    queuedTextBytes_ += bytes;
    if (queuedTextBytes_ <= kMaxQueuedTextBytes) return true;
    hardClose();
    return false;
}

void WebSocketServer::Connection::queueAdmitted(Outgoing message) {
    if (closing_ || dead_) return;
    if (message.receipt && receiptsLetGo_) message.receipt.reset();
    const bool receipt = message.receipt != nullptr;
    queue_.push_back(std::move(message));
    pump();
    if (receipt) watchReceipts(kReceiptHold);
}

// Armed while a write is on its way and receipts are held. The hold ends
// kReceiptHold after the watch began or after the last write completed,
// whichever is later: the watch looks again when it fires rather than
// being armed anew for every write.
void WebSocketServer::Connection::watchReceipts(Clock::Duration delay) {
    if (receiptWatch_ || !writing_ || receiptsLetGo_) return;
    std::weak_ptr<Connection> weak = shared_from_this();
    receiptWatch_ = clock_.schedule(ws_.get_executor(), delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->receiptWatch_.reset();
        if (!self->writing_) return;
        const auto end = self->lastWriteDone_ + kReceiptHold;
        if (const auto now = self->clock_.now(); end > now) {
            self->watchReceipts(end - now);
            return;
        }
        self->receiptsLetGo_ = true;
        self->writingNow_.receipt.reset();
        for (auto& message : self->queue_) message.receipt.reset();
    });
}

void WebSocketServer::Connection::pump() {
    if (!open_ || writing_ || queueing_ || dead_) return;
    if (queue_.empty()) {
        if (closing_) startClosingHandshake();
        return;
    }
    writing_ = true;
    writeNext();
}

// A plain completion handler rather than a coroutine per burst: a "pong"
// is one write, and a coroutine frame for it costs more than the write.
void WebSocketServer::Connection::writeNext() {
    if (queue_.empty() || dead_) {
        writing_ = false;
        if (!dead_ && closing_) startClosingHandshake();
        return;
    }
    writingNow_ = std::move(queue_.front());
    queue_.pop_front();
    // What follows in the queue goes out in the same segment.
    ws_.next_layer().next_layer().gather(!queue_.empty());
    auto done = writeDone([self = shared_from_this()](beast::error_code ec, std::size_t) { self->wrote(ec); });
    if (writingNow_.binary) {
        ws_.binary(true);
        ws_.async_write(asio::buffer(*writingNow_.binary), std::move(done));
    } else {
        ws_.text(true);
        ws_.async_write(asio::buffer(*writingNow_.text), std::move(done));
    }
}

void WebSocketServer::Connection::wrote(const beast::error_code& ec) {
    if (writingNow_.binary)
        binaryPending_ = false;
    else
        queuedTextBytes_ -= writingNow_.text->size();
    writingNow_ = {};
    lastWriteDone_ = clock_.now();
    receiptsLetGo_ = false;
    if (ec) {
        hardClose();
        writing_ = false;
        return;
    }
    writeNext();
}

void WebSocketServer::Connection::beginClose() {
    if (closing_ || dead_) return;
    closing_ = true;
    std::weak_ptr<Connection> weak = shared_from_this();
    closeDeadline_ = clock_.schedule(ws_.get_executor(), kCloseGrace, [weak] {
        if (auto self = weak.lock()) self->hardClose();
    });
    if (!open_) {
        hardClose();
        return;
    }
    if (!writing_) startClosingHandshake();
}

void WebSocketServer::Connection::startClosingHandshake() {
    if (closeStarted_ || dead_) return;
    closeStarted_ = true;
    asio::co_spawn(ws_.get_executor(), closeHandshake(shared_from_this()), asio::detached);
}

asio::awaitable<void> WebSocketServer::Connection::closeHandshake(std::shared_ptr<Connection> self) {
    beast::error_code ec;
    co_await self->ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    self->hardClose();
}

void WebSocketServer::Connection::hardClose() {
    if (dead_) return;
    dead_ = true;
    closeDeadline_.reset();
    receiptWatch_.reset();
    idleTimer_.cancel();
    queue_.clear();
    held_.clear();
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// The peer went away or the connection failed: the server forgets it.
void WebSocketServer::Connection::reportGone() {
    if (goneReported_) return;
    goneReported_ = true;
    auto server = server_.lock();
    if (!server) return;
    asio::post(server->strand_, [server, id = clientId] { server->disconnectOnStrand(id); });
}

}  // namespace bexil
