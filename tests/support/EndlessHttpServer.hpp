#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace bexil::testing {

// An HTTP server on 127.0.0.1 that answers every request with 200 and a
// body without end, for as long as the client stays. On its own io thread;
// counts what it sent and the connections the client closed.
class EndlessHttpServer {
public:
    enum class Answer {
        // Announced as a terabyte, sent as fast as it is taken.
        hugeBody,
        // No length, ended by a close that never comes; as fast as taken.
        unendingBody,
        // A small event every few milliseconds, as an MCP server over SSE.
        eventStream,
    };

    explicit EndlessHttpServer(Answer answer);
    ~EndlessHttpServer();
    EndlessHttpServer(const EndlessHttpServer&) = delete;
    EndlessHttpServer& operator=(const EndlessHttpServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
    // Body bytes the connections took so far.
    std::uint64_t bodyBytesSent() const;
    std::size_t accepted() const;
    // Connections on which a write failed because the client had gone.
    std::size_t closedByClient() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace bexil::testing
