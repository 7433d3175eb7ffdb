#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>

namespace bexil::testing {

// A plain WebSocket relay on 127.0.0.1 with a thread of its own: it takes
// every connection, keeps the first text frame of each as its auth frame,
// answers it with a "pong" packet (so the client sees the link up) and
// records what follows. The test reads and drives it from its own thread.
class FakeRelayServer {
public:
    FakeRelayServer();
    ~FakeRelayServer();
    FakeRelayServer(const FakeRelayServer&) = delete;
    FakeRelayServer& operator=(const FakeRelayServer&) = delete;

    std::string url() const;  // ws://127.0.0.1:<port>/ws

    std::vector<boost::json::object> authFrames() const;
    std::vector<std::string> received() const;
    // Connections opened so far, and those open now.
    int connections() const;
    int openConnections() const;

    // One text or binary message to every open connection.
    void sendToAll(std::string text, bool binary = false);
    // Closes every open connection, as a relay that drops its links.
    void dropAll();

    class Session;

private:
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> serve(std::shared_ptr<Session> session);
    void stop();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<boost::json::object> authFrames_;
    std::vector<std::string> received_;
    int connections_ = 0;
    std::vector<std::shared_ptr<Session>> open_;
    std::thread thread_;
};

}  // namespace bexil::testing
