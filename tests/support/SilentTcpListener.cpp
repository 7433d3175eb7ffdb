#include "support/SilentTcpListener.hpp"

#include <atomic>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace bexil::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SilentTcpListener::State {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<tcp::socket> held;  // touched on the io thread only
    std::atomic<std::size_t> accepted{0};

    void acceptNext() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            held.push_back(std::move(socket));
            ++accepted;
            acceptNext();
        });
    }
};

SilentTcpListener::SilentTcpListener() : state_(std::make_shared<State>()) {
    port_ = state_->acceptor.local_endpoint().port();
    state_->acceptNext();
    thread_ = std::thread([state = state_] { state->io.run(); });
}

SilentTcpListener::~SilentTcpListener() {
    asio::post(state_->io, [state = state_] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        state->held.clear();
        state->io.stop();
    });
    thread_.join();
}

std::size_t SilentTcpListener::accepted() const { return state_->accepted.load(); }

}  // namespace bexil::testing
