#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace bexil::terminal {

// The registry of shell sessions, shared by the daemon, the workspace
// orchestrator and the port monitor; an actor of its own.
class TerminalSessionManager {
public:
    virtual ~TerminalSessionManager() = default;

    // On the registry's actor: when a shell session has that id, interrupts
    // its shell process (SIGINT).
    virtual boost::asio::awaitable<void> interruptShellSession(std::string sessionId) = 0;
};

// Holds no sessions.
class EmptyTerminalSessionManager final : public TerminalSessionManager {
public:
    boost::asio::awaitable<void> interruptShellSession(std::string) override { co_return; }
};

}  // namespace bexil::terminal
