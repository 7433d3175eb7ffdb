/*
 * Runs a WebSocket relay on one io thread, while tests on other threads read what arrived and push
 * messages out. acceptLoop spawns a serve coroutine for each connection; serve finishes the
 * handshake, lists the session in open_, and files the incoming messages until a read fails.
 * Sending and dropping are posted to the io thread, so the sockets are touched there, and mutex_
 * guards the lists and the counter that the test's getters copy out. The destructor closes the
 * connections on that same thread before it stops and joins it.
 */
#include "support/FakeRelayServer.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "shared/protocol/WSPacket.hpp"

namespace bexil::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One connection; everything on the server's io thread.
class FakeRelayServer::Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : ws(std::move(socket)) {}

    // Must be called on the io thread. While a drain is running the message just joins the queue,
    // because a Beast stream allows one write at a time.
    void write(std::string text, bool binary) {
        outgoing.push_back({std::move(text), binary});
        if (!writing) asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
    }

    // Holding the session by shared_ptr keeps the stream alive during a pending write, even after
    // open_ has let go of it.
    static asio::awaitable<void> drain(std::shared_ptr<Session> self) {
        self->writing = true;
        while (!self->outgoing.empty()) {
            // The message moves into the coroutine's frame before the await: a write() arriving
            // meanwhile may reallocate the queue, and the buffer passed to async_write must stay
            // valid.
            auto [text, binary] = std::move(self->outgoing.front());
            self->outgoing.erase(self->outgoing.begin());
            error_code ec;
            // Text or binary is a setting of the stream, not of one write, so it is set again for
            // each message.
            self->ws.binary(binary);
            co_await self->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        self->writing = false;
    }

    websocket::stream<beast::tcp_stream> ws;
    // Messages waiting to be sent, in order; the flag is true for binary.
    std::vector<std::pair<std::string, bool>> outgoing;
    bool writing = false;
};

// Port 0 lets the system choose a free port, so servers can run side by side; the real number is
// read back for url().
FakeRelayServer::FakeRelayServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, since run() returns at once when it finds no work.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

FakeRelayServer::~FakeRelayServer() { stop(); }

// The sockets are closed by a handler on the io thread, and the wait ensures that it has run
// before io_.stop(), which would otherwise leave it queued. The wait also keeps the local promise
// alive for the handler that refers to it.
void FakeRelayServer::stop() {
    std::promise<void> done;
    asio::post(io_, [this, &done] {
        error_code ec;
        acceptor_.close(ec);
        std::lock_guard lock(mutex_);
        for (auto& session : open_) beast::get_lowest_layer(session->ws).close();
        open_.clear();
        done.set_value();
    });
    done.get_future().wait();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeRelayServer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

std::vector<boost::json::object> FakeRelayServer::authFrames() const {
    std::lock_guard lock(mutex_);
    return authFrames_;
}

std::vector<std::string> FakeRelayServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Counts finished WebSocket handshakes and does not go down when a connection ends.
int FakeRelayServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

int FakeRelayServer::openConnections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_.size());
}

// Returns before anything is sent. The list is copied under the lock and written to after its
// release, and each session queues its own copy of the text.
void FakeRelayServer::sendToAll(std::string text, bool binary) {
    asio::post(io_, [this, text = std::move(text), binary] {
        std::vector<std::shared_ptr<Session>> sessions;
        {
            std::lock_guard lock(mutex_);
            sessions = open_;
        }
        for (auto& session : sessions) session->write(text, binary);
    });
}

// Cuts the TCP connections without a WebSocket close handshake. It returns at once, so a test has
// to wait for openConnections() to reach 0.
void FakeRelayServer::dropAll() {
    asio::post(io_, [this] {
        std::lock_guard lock(mutex_);
        for (auto& session : open_) beast::get_lowest_layer(session->ws).close();
        open_.clear();
    });
}

asio::awaitable<void> FakeRelayServer::serve(std::shared_ptr<Session> session) {
    auto& mutex = mutex_;
    error_code ec;
    // 8 << 20 is 8,388,608 bytes; a larger message makes the read fail and ends the connection.
    session->ws.read_message_max(8 << 20);
    co_await session->ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
        std::lock_guard lock(mutex);
        ++connections_;
        open_.push_back(session);
    }
    bool first = true;
    for (;;) {
        beast::flat_buffer buffer;
        co_await session->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto text = beast::buffers_to_string(buffer.data());
        if (first) {
            first = false;
            boost::json::object frame;
            // A first message that is not a JSON object, such as "[1]", is recorded as an empty
            // object and is still answered with the pong.
            try {
                frame = boost::json::parse(text).as_object();
            } catch (const std::exception&) {
            }
            {
                std::lock_guard lock(mutex);
                authFrames_.push_back(std::move(frame));
            }
            session->write(WSPacket(WSAction::pong).encode(), false);
            continue;
        }
        // Released at the end of each pass, so the lock is not held while the coroutine waits for
        // the next message.
        std::lock_guard lock(mutex);
        received_.push_back(std::move(text));
    }
    std::lock_guard lock(mutex);
    // Finds nothing to erase if dropAll() or stop() has already cleared the list.
    std::erase(open_, session);
}

asio::awaitable<void> FakeRelayServer::acceptLoop() {
    for (;;) {
        error_code ec;
        auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // Closing the acceptor in stop() surfaces here as an error and ends the loop.
        if (ec) co_return;
        auto session = std::make_shared<Session>(std::move(socket));
        asio::co_spawn(io_, serve(std::move(session)), asio::detached);
    }
}

}  // namespace bexil::testing
