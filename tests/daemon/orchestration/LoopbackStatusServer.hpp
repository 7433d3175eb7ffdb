#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bexil::testing {

namespace statusServer {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
}  // namespace statusServer

// Answers each path on 127.0.0.1 with a fixed status; "/to-outside" and
// "/to-inside" redirect off and onto loopback. Records the paths asked for.
class StatusServer {
public:
    StatusServer() : acceptor_(io_, {statusServer::asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~StatusServer() {
        stopping_ = true;
        boost::system::error_code ec;
        statusServer::tcp::socket poke(io_);
        poke.connect({statusServer::asio::ip::address_v4::loopback(), port()}, ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    void serve() {
        while (!stopping_) {
            statusServer::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            boost::beast::flat_buffer buffer;
            statusServer::http::request<statusServer::http::string_body> request;
            statusServer::http::read(socket, buffer, request, ec);
            if (ec) continue;
            std::string path(request.target());
            {
                std::lock_guard lock(mutex_);
                paths_.push_back(path);
            }
            statusServer::http::response<statusServer::http::string_body> response;
            response.version(11);
            response.keep_alive(false);
            if (path == "/to-outside") {
                response.result(302);
                response.set(statusServer::http::field::location, "http://example.com/");
            } else if (path == "/to-inside") {
                response.result(301);
                response.set(statusServer::http::field::location, "/502");
            } else {
                response.result(std::stoi(path.substr(1)));
            }
            response.body() = "body";
            response.prepare_payload();
            statusServer::http::write(socket, response, ec);
        }
    }

    statusServer::asio::io_context io_;
    statusServer::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

}  // namespace bexil::testing
