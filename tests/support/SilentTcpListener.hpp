#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace bexil::testing {

// A TCP listener on 127.0.0.1 that accepts every connection and never sends
// or reads a byte: a relay that has stopped answering. On its own io thread;
// the connections stay open until it is destroyed.
class SilentTcpListener {
public:
    SilentTcpListener();
    ~SilentTcpListener();
    SilentTcpListener(const SilentTcpListener&) = delete;
    SilentTcpListener& operator=(const SilentTcpListener&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::string wsURL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
    // Connections accepted so far.
    std::size_t accepted() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace bexil::testing
