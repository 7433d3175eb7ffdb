#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace bexil::testing {

// A crowd of silent peers for the LAN server: many TLS WebSocket connections
// on one io_context (a TlsWsClient each would cost several descriptors),
// each from a loopback source address of its own group, each finishing TLS
// and the upgrade and then saying nothing.
class LoopbackFlood {
public:
    struct Result {
        std::size_t upgraded = 0;
        std::size_t failed = 0;
    };

    LoopbackFlood();
    ~LoopbackFlood();
    LoopbackFlood(const LoopbackFlood&) = delete;
    LoopbackFlood& operator=(const LoopbackFlood&) = delete;

    // The source address of address group `group`: 127.1.x.y, never
    // 127.0.0.1.
    static std::string sourceAddress(std::size_t group);

    // Opens `count` connections to 127.0.0.1:`port`, `perAddress` of them
    // from each address group from `firstGroup` on, at most `inFlight`
    // handshakes at a time; returns once each has upgraded or failed, or
    // `limit` has passed (the rest count as failed).
    Result open(std::uint16_t port, std::size_t count, std::size_t perAddress, std::size_t firstGroup,
                std::size_t inFlight, std::chrono::milliseconds limit);

    // How many of the upgraded connections the server has closed, waiting
    // up to `wait` for closes under way.
    std::size_t closedByServer(std::chrono::milliseconds wait);

private:
    using Stream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
    struct Peer {
        std::unique_ptr<Stream> stream;
        bool upgraded = false;
        bool reading = false;
        bool closed = false;
    };

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    // Every peer made, upgraded or not, so the destructor can end them all.
    std::vector<std::shared_ptr<Peer>> peers_;
};

}  // namespace bexil::testing
