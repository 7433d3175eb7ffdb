#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace bexil::testing {

// A TCP stream whose reads can be held back. A WebSocket on top of it answers
// pings only while it reads, so holding the reads makes a link go silent the
// way a hung peer does, without closing it.
class PausableTcpStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    explicit PausableTcpStream(boost::asio::ip::tcp::socket socket)
        : inner_(std::move(socket)), hold_(inner_.get_executor()) {}

    executor_type get_executor() noexcept { return inner_.get_executor(); }
    boost::beast::tcp_stream& next_layer() noexcept { return inner_; }

    // Data that arrives while paused stays undelivered until resume().
    void pause() { paused_ = true; }
    void resume() {
        paused_ = false;
        hold_.cancel();
    }
    bool paused() const noexcept { return paused_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, inner_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return inner_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <class MutableBuffers>
    struct ReadOp {
        PausableTcpStream& stream;
        MutableBuffers buffers;
        boost::system::error_code result{};
        std::size_t transferred = 0;

        template <class Self>
        void operator()(Self& self) {
            stream.inner_.async_read_some(buffers, std::move(self));
        }
        template <class Self>
        void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
            result = ec;
            transferred = n;
            deliverOrHold(self);
        }
        // The hold timer ends by resume() (cancel) or never by itself.
        template <class Self>
        void operator()(Self& self, boost::system::error_code) {
            deliverOrHold(self);
        }
        template <class Self>
        void deliverOrHold(Self& self) {
            if (stream.paused_ && !result) {
                stream.hold_.expires_at(boost::asio::steady_timer::time_point::max());
                stream.hold_.async_wait(std::move(self));
                return;
            }
            self.complete(result, transferred);
        }
    };

    boost::beast::tcp_stream inner_;
    boost::asio::steady_timer hold_;
    bool paused_ = false;
};

// The WebSocket close handshake tears down the TCP stream underneath.
inline void teardown(boost::beast::role_type role, PausableTcpStream& stream, boost::system::error_code& ec) {
    using boost::beast::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, PausableTcpStream& stream, TeardownHandler&& handler) {
    using boost::beast::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace bexil::testing
