#include "support/LoopbackFlood.hpp"
#include "support/Eventually.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace bexil::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

struct Progress {
    std::size_t next = 0;
    std::size_t finished = 0;
    std::size_t upgraded = 0;
};

}  // namespace

LoopbackFlood::LoopbackFlood() : tls_(asio::ssl::context::tls_client) { tls_.set_verify_mode(asio::ssl::verify_none); }

LoopbackFlood::~LoopbackFlood() {
    for (auto& peer : peers_) {
        beast::error_code ec;
        beast::get_lowest_layer(*peer->stream).close(ec);
    }
    // Let every operation finish with its error before the streams go.
    if (io_.stopped()) io_.restart();
    io_.run_for(scaled(std::chrono::seconds(2)));
}

std::string LoopbackFlood::sourceAddress(std::size_t group) {
    return "127.1." + std::to_string(group / 250 % 256) + "." + std::to_string(1 + group % 250);
}

LoopbackFlood::Result LoopbackFlood::open(std::uint16_t port, std::size_t count, std::size_t perAddress,
                                          std::size_t firstGroup, std::size_t inFlight,
                                          std::chrono::milliseconds limit) {
    auto progress = std::make_shared<Progress>();
    tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);

    perAddress = std::max<std::size_t>(perAddress, 1);
    auto worker = [](LoopbackFlood* self, std::shared_ptr<Progress> state, tcp::endpoint target, std::size_t count,
                     std::size_t perAddress, std::size_t firstGroup) -> asio::awaitable<void> {
        while (state->next < count) {
            std::size_t index = state->next++;
            auto peer = std::make_shared<Peer>();
            peer->stream = std::make_unique<Stream>(self->io_, self->tls_);
            self->peers_.push_back(peer);
            auto& socket = beast::get_lowest_layer(*peer->stream);
            beast::error_code ec;
            socket.open(tcp::v4(), ec);
            if (!ec)
                socket.bind(tcp::endpoint(asio::ip::make_address(sourceAddress(firstGroup + index / perAddress)), 0),
                            ec);
            if (!ec) co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec)
                co_await peer->stream->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                    asio::redirect_error(asio::use_awaitable, ec));
            if (!ec)
                co_await peer->stream->async_handshake("localhost", "/", asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                beast::error_code ignored;
                socket.close(ignored);
                peer->closed = true;
            } else {
                peer->upgraded = true;
                state->upgraded += 1;
            }
            state->finished += 1;
        }
    };
    for (std::size_t i = 0; i < std::max<std::size_t>(inFlight, 1); ++i)
        asio::co_spawn(io_, worker(this, progress, target, count, perAddress, firstGroup), asio::detached);

    auto deadline = std::chrono::steady_clock::now() + limit;
    if (io_.stopped()) io_.restart();
    while (progress->finished < count && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
    // Whatever has not started by now never starts.
    progress->next = count;
    return Result{progress->upgraded, count - progress->upgraded};
}

std::size_t LoopbackFlood::closedByServer(std::chrono::milliseconds wait) {
    auto reader = [](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        beast::error_code ec;
        // Silent peers expect nothing; whatever comes is read past until the end.
        while (!ec) {
            co_await peer->stream->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            buffer.consume(buffer.size());
        }
        peer->closed = true;
    };
    for (auto& peer : peers_) {
        if (!peer->upgraded || peer->reading || peer->closed) continue;
        peer->reading = true;
        asio::co_spawn(io_, reader(peer), asio::detached);
    }
    auto closedCount = [this] {
        std::size_t closed = 0;
        for (auto& peer : peers_) closed += peer->upgraded && peer->closed ? 1 : 0;
        return closed;
    };
    std::size_t upgraded = 0;
    for (auto& peer : peers_) upgraded += peer->upgraded ? 1 : 0;
    auto deadline = std::chrono::steady_clock::now() + wait;
    if (io_.stopped()) io_.restart();
    while (closedCount() < upgraded && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
    return closedCount();
}

}  // namespace bexil::testing
