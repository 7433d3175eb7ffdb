#include "support/EndlessHttpServer.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace bexil::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), pause(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer pause;
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
};

std::string chunked(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

}  // namespace

struct EndlessHttpServer::State {
    explicit State(Answer a) : answer(a) {}
    Answer answer;
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<std::weak_ptr<Connection>> open;  // touched on the io thread only
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> closed{0};
    const std::string block = std::string(256 * 1024, 'z');
    const std::string event = chunked("event: ping\ndata: {}\n\n");

    void acceptNext() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            ++accepted;
            auto conn = std::make_shared<Connection>(std::move(socket));
            open.push_back(conn);
            http::async_read(conn->socket, conn->buffer, conn->request,
                             [this, conn](boost::system::error_code e, std::size_t) {
                                 if (!e) answerHead(conn);
                             });
            acceptNext();
        });
    }

    void answerHead(std::shared_ptr<Connection> conn) {
        std::string text = "HTTP/1.1 200 OK\r\n";
        switch (answer) {
        case Answer::hugeBody:
            text += "Content-Type: application/octet-stream\r\nContent-Length: 1099511627776\r\n\r\n";
            break;
        case Answer::unendingBody: text += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n"; break;
        case Answer::eventStream:
            text += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
            break;
        }
        auto head = std::make_shared<std::string>(std::move(text));
        asio::async_write(conn->socket, asio::buffer(*head),
                          [this, conn, head](boost::system::error_code e, std::size_t) {
                              if (!e) sendBody(conn);
                          });
    }

    void sendBody(std::shared_ptr<Connection> conn) {
        const std::string& piece = answer == Answer::eventStream ? event : block;
        asio::async_write(conn->socket, asio::buffer(piece), [this, conn](boost::system::error_code e, std::size_t n) {
            sent += n;
            if (e) {
                if (e != asio::error::operation_aborted) ++closed;
                return;
            }
            if (answer != Answer::eventStream) return sendBody(conn);
            conn->pause.expires_after(std::chrono::milliseconds(20));
            conn->pause.async_wait([this, conn](boost::system::error_code waited) {
                if (!waited) sendBody(conn);
            });
        });
    }
};

EndlessHttpServer::EndlessHttpServer(Answer answer) : state_(std::make_shared<State>(answer)) {
    port_ = state_->acceptor.local_endpoint().port();
    state_->acceptNext();
    thread_ = std::thread([state = state_] { state->io.run(); });
}

EndlessHttpServer::~EndlessHttpServer() {
    asio::post(state_->io, [state = state_] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        for (auto& weak : state->open)
            if (auto conn = weak.lock()) {
                conn->pause.cancel();
                conn->socket.close(ignored);
            }
    });
    thread_.join();
}

std::uint64_t EndlessHttpServer::bodyBytesSent() const { return state_->sent.load(); }
std::size_t EndlessHttpServer::accepted() const { return state_->accepted.load(); }
std::size_t EndlessHttpServer::closedByClient() const { return state_->closed.load(); }

}  // namespace bexil::testing
