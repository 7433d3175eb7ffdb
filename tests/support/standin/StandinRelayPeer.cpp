/*
 * A blocking WebSocket client for tests: callers make plain method calls while one io thread per
 * peer does the network work. Outgoing messages are posted to that thread and written one at a
 * time from the outbox. The read loop puts incoming ones in the inbox under the mutex and signals
 * the condition variable that the waiting methods sleep on. The Link holding all this is shared by
 * the peer, its thread and the running coroutines. A peer has to connect before it sends, and
 * phone and machine do both in that order.
 */
#include "support/standin/StandinRelayPeer.hpp"

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>

namespace bexil::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

struct Endpoint {
    tcp::endpoint address;
    std::string host, target;
};

// "ws://<IPv4 address>:<port><path>"; the stand-in servers listen on loopback.
std::optional<Endpoint> parseUrl(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    auto slash = url.find('/');
    auto authority = url.substr(0, slash);
    std::string target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    error_code ec;
    auto address = net::ip::make_address(std::string(authority.substr(0, colon)), ec);
    if (ec) return std::nullopt;
    int port = 0;
    try {
        port = std::stoi(std::string(authority.substr(colon + 1)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (port <= 0 || port > 65535) return std::nullopt;
    return Endpoint{{address, static_cast<std::uint16_t>(port)}, std::string(authority), target};
}

}  // namespace

struct StandinRelayPeer::Link : std::enable_shared_from_this<StandinRelayPeer::Link> {
    struct Outgoing {
        enum class Kind { text, binary, ping, close } kind;
        std::string data;
    };

    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    websocket::stream<beast::tcp_stream> ws{io};
    std::deque<Outgoing> outbox;  // io thread only
    bool writing = false;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Message> inbox;
    bool opened = false;
    bool closed = false;
    std::optional<int> closeCode;
    std::size_t pongs = 0;

    net::awaitable<bool> open(Endpoint endpoint) {
        error_code ec;
        auto& stream = beast::get_lowest_layer(ws);
        co_await stream.async_connect(endpoint.address, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return false;
        stream.socket().set_option(tcp::no_delay(true), ec);
        // Beast fails a read beyond this limit, so it has to stay above the oversize messages the
        // relay can be told to send, 4 MiB plus one byte by default.
        ws.read_message_max(64 * 1024 * 1024);
        ws.auto_fragment(false);
        // Beast calls this from within a read, so pongs are counted only while readLoop is
        // reading. The weak pointer avoids a cycle: the stream belongs to Link and would otherwise
        // keep its owner alive.
        ws.control_callback([self = weak_from_this()](websocket::frame_type kind, beast::string_view) {
            auto link = self.lock();
            if (!link || kind != websocket::frame_type::pong) return;
            {
                std::lock_guard lock(link->mutex);
                ++link->pongs;
            }
            link->changed.notify_all();
        });
        co_await ws.async_handshake(endpoint.host, endpoint.target, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return false;
        {
            std::lock_guard lock(mutex);
            opened = true;
        }
        net::co_spawn(io, readLoop(shared_from_this()), net::detached);
        co_return true;
    }

    static net::awaitable<void> readLoop(std::shared_ptr<Link> self) {
        beast::flat_buffer buffer;
        for (;;) {
            error_code ec;
            // async_read appends to the buffer, so without this each message would begin with the
            // ones before it.
            buffer.clear();
            co_await self->ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
            // Taken after the await and released at the end of each pass, so the mutex is not held
            // while the coroutine is suspended.
            std::lock_guard lock(self->mutex);
            if (ec) {
                self->closed = true;
                // The code stays empty when the connection ends without one from the other side,
                // which tells a dropped socket from a close that gave a code.
                if (self->ws.reason().code != websocket::close_code::none)
                    self->closeCode = static_cast<int>(self->ws.reason().code);
                self->changed.notify_all();
                co_return;
            }
            self->inbox.push_back({!self->ws.got_text(), beast::buffers_to_string(buffer.data())});
            self->changed.notify_all();
        }
    }

    // Moves the message to the io thread, which alone touches the outbox and the writing flag.
    // Beast allows one write at a time, so a message starts a writeLoop only when none is running;
    // otherwise it is just queued and the running loop picks it up in order.
    void enqueue(Outgoing message) {
        net::post(io, [self = shared_from_this(), message = std::move(message)]() mutable {
            self->outbox.push_back(std::move(message));
            if (self->writing) return;
            self->writing = true;
            net::co_spawn(self->io, writeLoop(self), net::detached);
        });
    }

    static net::awaitable<void> writeLoop(std::shared_ptr<Link> self) {
        while (!self->outbox.empty()) {
            auto message = std::move(self->outbox.front());
            self->outbox.pop_front();
            error_code ec;
            switch (message.kind) {
            case Outgoing::Kind::text:
            case Outgoing::Kind::binary:
                self->ws.text(message.kind == Outgoing::Kind::text);
                co_await self->ws.async_write(net::buffer(message.data), net::redirect_error(net::use_awaitable, ec));
                break;
            case Outgoing::Kind::ping:
                co_await self->ws.async_ping({}, net::redirect_error(net::use_awaitable, ec));
                break;
            case Outgoing::Kind::close:
                co_await self->ws.async_close(websocket::close_code::normal,
                                              net::redirect_error(net::use_awaitable, ec));
                // Nothing may follow a close frame, so messages queued behind it are dropped.
                self->outbox.clear();
                break;
            }
            if (ec) self->outbox.clear();
        }
        // There is no await between finding the outbox empty and this line, so no message can be
        // queued in between and left without a writer.
        self->writing = false;
    }
};

StandinRelayPeer::StandinRelayPeer() : link_(std::make_shared<Link>()) {
    thread_ = std::thread([link = link_] { link->io.run(); });
}

StandinRelayPeer::~StandinRelayPeer() {
    // The stream is used on the io thread, so the close is posted there. It makes pending
    // operations fail, which ends the loops, and releasing the guard then lets run() return; a
    // pending read or the guard would otherwise keep the join waiting. The relay sees a dropped
    // connection, not a close handshake.
    net::post(link_->io, [link = link_] {
        error_code ignored;
        beast::get_lowest_layer(link->ws).socket().close(ignored);
        link->work.reset();
    });
    thread_.join();
}

bool StandinRelayPeer::connect(std::string_view url, Timeout timeout) {
    auto endpoint = parseUrl(url);
    if (!endpoint) return false;
    std::promise<bool> opened;
    auto result = opened.get_future();
    // The handler refers to the local promise, so connect must not return before it has run. An
    // exception counts as a failed attempt.
    net::co_spawn(link_->io, link_->open(*endpoint),
                  [&opened](std::exception_ptr error, bool ok) { opened.set_value(!error && ok); });
    if (result.wait_for(timeout) != std::future_status::ready) {
        // Abort the attempt and wait for it, so the promise outlives it.
        net::post(link_->io, [link = link_] { beast::get_lowest_layer(link->ws).cancel(); });
        result.wait();
        return false;
    }
    return result.get();
}

std::unique_ptr<StandinRelayPeer> StandinRelayPeer::phone(std::string_view url, std::string_view token,
                                                          std::optional<std::string> machineId) {
    boost::json::object frame{{"action", "auth"}, {"token", token}, {"role", "client"}};
    if (machineId) frame["machine_id"] = *machineId;
    return machine(url, frame);
}

std::unique_ptr<StandinRelayPeer> StandinRelayPeer::machine(std::string_view url,
                                                            const boost::json::object& authFrame) {
    auto peer = std::make_unique<StandinRelayPeer>();
    if (!peer->connect(url)) throw std::runtime_error("cannot open " + std::string(url));
    // Only queues the frame: a refused login shows up later as a closed connection, not as an
    // exception here.
    peer->sendJson(authFrame);
    return peer;
}

void StandinRelayPeer::sendText(std::string text) { link_->enqueue({Link::Outgoing::Kind::text, std::move(text)}); }

void StandinRelayPeer::sendBinary(std::string bytes) {
    link_->enqueue({Link::Outgoing::Kind::binary, std::move(bytes)});
}

void StandinRelayPeer::sendJson(const boost::json::object& object) { sendText(boost::json::serialize(object)); }

void StandinRelayPeer::ping() { link_->enqueue({Link::Outgoing::Kind::ping, {}}); }

std::size_t StandinRelayPeer::pongs() const {
    std::lock_guard lock(link_->mutex);
    return link_->pongs;
}

// The count runs over the peer's whole life, not from this call: to await one more pong, take
// pongs() first and pass that plus one.
bool StandinRelayPeer::waitForPongs(std::size_t count, Timeout timeout) {
    std::unique_lock lock(link_->mutex);
    return link_->changed.wait_for(lock, timeout, [&] { return link_->pongs >= count; });
}

std::optional<StandinRelayPeer::Message> StandinRelayPeer::next(Timeout timeout) {
    std::unique_lock lock(link_->mutex);
    link_->changed.wait_for(lock, timeout, [&] { return !link_->inbox.empty() || link_->closed; });
    // Messages that came before a close are still handed out; nothing means a timeout, or closed
    // with the inbox drained.
    if (link_->inbox.empty()) return std::nullopt;
    auto message = std::move(link_->inbox.front());
    link_->inbox.pop_front();
    return message;
}

std::optional<WSPacket> StandinRelayPeer::nextPacket(Timeout timeout) {
    auto message = next(timeout);
    // The message has already left the inbox, so a binary or undecodable one is lost to later
    // calls.
    if (!message || message->binary) return std::nullopt;
    try {
        return WSPacket::decode(message->data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<WSPacket> StandinRelayPeer::waitForPacket(WSAction action, Timeout timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One deadline covers the whole search: with a timeout of 5 seconds, a non-matching
        // message after 2 leaves 3 for the rest. Skipped messages are discarded, and a zero
        // timeout returns nothing even when the packet is already queued.
        auto left = std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
        if (left <= Timeout::zero()) return std::nullopt;
        auto message = next(left);
        if (!message) return std::nullopt;
        if (message->binary) continue;
        try {
            auto packet = WSPacket::decode(message->data);
            if (packet.action() == action) return packet;
        } catch (const std::exception&) {}
    }
}

bool StandinRelayPeer::staysQuiet(Timeout quiet) {
    std::unique_lock lock(link_->mutex);
    // A message already waiting fails this at once and stays in the inbox. The connection closing
    // does not count as noise.
    return !link_->changed.wait_for(lock, quiet, [&] { return !link_->inbox.empty(); });
}

bool StandinRelayPeer::waitClosed(Timeout timeout) {
    std::unique_lock lock(link_->mutex);
    return link_->changed.wait_for(lock, timeout, [&] { return link_->closed; });
}

bool StandinRelayPeer::isOpen() const {
    std::lock_guard lock(link_->mutex);
    return link_->opened && !link_->closed;
}

std::optional<int> StandinRelayPeer::closeCode() const {
    std::lock_guard lock(link_->mutex);
    return link_->closeCode;
}

// Queued like any message, so what was sent earlier goes out first.
void StandinRelayPeer::close() { link_->enqueue({Link::Outgoing::Kind::close, {}}); }

}  // namespace bexil::testing
