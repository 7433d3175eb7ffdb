#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/protocol/WSPacket.hpp"

namespace bexil::terminal {

// Shell, sudo, dev-server, proxy and developer-tool packet handlers; those
// with a client id answer that client themselves.
class TerminalHandlers {
public:
    using Awaitable = boost::asio::awaitable<void>;

    virtual ~TerminalHandlers() = default;

    virtual Awaitable handleTerminalCreate(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleTerminalInput(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleTerminalClose(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleTerminalComplete(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleSudoRequest(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleProxyRequest(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleDevtoolsProcessList(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleDevtoolsProcessKill(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleDevtoolsPortsList(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleDevtoolsHttpRequest(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleDevtoolsSystemResources(std::string clientId, WSPacket packet) = 0;

    // Dev servers and port detection: "path" is required ("devserver:start"
    // also a non-empty "command", else it answers "error" {"message":
    // "Missing path or command for dev server"}); a leading "~" is the home
    // folder.
    virtual Awaitable handleDevServerStart(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleDevServerStop(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleDevServerStatus(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleProxyDetectPorts(std::string clientId, WSPacket packet) = 0;

    // Interrupts the shell of the session "sessionId" (SIGINT); no reply.
    virtual Awaitable handleTerminalInterrupt(WSPacket packet) = 0;

    // Daemon start makes the per-run dev-server service, before packets can
    // arrive; the stop task awaits the end of every dev server it started.
    virtual void createPortMonitor() = 0;
    virtual Awaitable shutdownAll() = 0;
};

// Serves none of them.
class NullTerminalHandlers final : public TerminalHandlers {
public:
    Awaitable handleTerminalCreate(std::string, WSPacket) override { co_return; }
    Awaitable handleTerminalInput(std::string, WSPacket) override { co_return; }
    Awaitable handleTerminalClose(std::string, WSPacket) override { co_return; }
    Awaitable handleTerminalComplete(std::string, WSPacket) override { co_return; }
    Awaitable handleSudoRequest(std::string, WSPacket) override { co_return; }
    Awaitable handleProxyRequest(std::string, WSPacket) override { co_return; }
    Awaitable handleDevtoolsProcessList(std::string, WSPacket) override { co_return; }
    Awaitable handleDevtoolsProcessKill(std::string, WSPacket) override { co_return; }
    Awaitable handleDevtoolsPortsList(std::string, WSPacket) override { co_return; }
    Awaitable handleDevtoolsHttpRequest(std::string, WSPacket) override { co_return; }
    Awaitable handleDevtoolsSystemResources(std::string, WSPacket) override { co_return; }
    Awaitable handleDevServerStart(std::string, WSPacket) override { co_return; }
    Awaitable handleDevServerStop(std::string, WSPacket) override { co_return; }
    Awaitable handleDevServerStatus(std::string, WSPacket) override { co_return; }
    Awaitable handleProxyDetectPorts(std::string, WSPacket) override { co_return; }
    Awaitable handleTerminalInterrupt(WSPacket) override { co_return; }
    void createPortMonitor() override {}
    Awaitable shutdownAll() override { co_return; }
};

}  // namespace bexil::terminal
