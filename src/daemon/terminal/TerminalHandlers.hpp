#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/protocol/WSPacket.hpp"

namespace bexil::terminal {

// Shell, sudo, proxy and developer-tool packet handlers; each answers its
// client itself.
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
};

}  // namespace bexil::terminal
