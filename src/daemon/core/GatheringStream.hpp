#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace bexil {

namespace gathering {
// The socket at the bottom: a Beast stream names it `socket_type`, an Asio
// socket is its own lowest layer.
template <class Stream, class = void>
struct Lowest {
    using type = typename Stream::lowest_layer_type;
    static type& of(Stream& stream) { return stream.lowest_layer(); }
};
template <class Stream>
struct Lowest<Stream, std::void_t<typename Stream::socket_type>> {
    using type = typename Stream::socket_type;
    static type& of(Stream& stream) { return stream.socket(); }
};
}  // namespace gathering

// A stream layer that holds small writes back while its writer says more
// follow, and sends them with the write that ends the burst: a burst of
// messages leaves in one system call and one segment instead of one each.
// A held write is reported done at once; what is held never passes
// kMaxHeldBytes, so a peer that stops reading still stops the writer.
// Reads pass through. One write at a time, as on any stream.
template <class NextLayer>
class GatheringStream {
public:
    using next_layer_type = NextLayer;
    using lowest_layer_type = typename gathering::Lowest<NextLayer>::type;
    using executor_type = typename NextLayer::executor_type;

    static constexpr std::size_t kMaxHeldBytes = 64 * 1024;

    template <class... Args>
    explicit GatheringStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return gathering::Lowest<NextLayer>::of(next_); }

    // True while the writes to come belong to a burst that goes on after
    // them; false for the one that ends it.
    void gather(bool more) noexcept { gathering_ = more; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) { startWrite(std::move(handler), buffers); }, token, buffers);
    }

private:
    template <class Handler, class Buffers>
    void startWrite(Handler handler, const Buffers& buffers) {
        const std::size_t size = boost::asio::buffer_size(buffers);
        if (gathering_ && held_.size() + size <= kMaxHeldBytes) {
            hold(buffers);
            // Done as the next step of the writer's own work, never inside
            // the call that started it.
            auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
            boost::asio::defer(executor, [handler = std::move(handler), size]() mutable {
                std::move(handler)(boost::system::error_code{}, size);
            });
            return;
        }
        if (held_.empty()) {
            next_.async_write_some(buffers, std::move(handler));
            return;
        }
        hold(buffers);
        auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
        boost::asio::async_write(
            next_, boost::asio::buffer(held_),
            boost::asio::bind_executor(executor, [this, handler = std::move(handler), size](
                                                     const boost::system::error_code& ec, std::size_t) mutable {
                held_.clear();
                std::move(handler)(ec, ec ? 0 : size);
            }));
    }

    template <class Buffers>
    void hold(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::const_buffer piece(*it);
            held_.append(static_cast<const char*>(piece.data()), piece.size());
        }
    }

    NextLayer next_;
    bool gathering_ = false;
    std::string held_;
};

// A WebSocket over the layer closes as one over the layer below it.
template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream<NextLayer>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class NextLayer>
void teardown(boost::beast::role_type role, GatheringStream<NextLayer>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace bexil
