#pragma once

#include <functional>
#include <memory>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/books/DevServerBook.hpp"
#include "daemon/core/families/SudoPasswordManager.hpp"
#include "daemon/core/families/TerminalHandlers.hpp"
#include "daemon/terminal/PortMonitorService.hpp"
#include "daemon/terminal/TerminalSessionManager.hpp"

namespace bexil::terminal {

// The terminal family as far as it is built: dev servers, port detection
// and the shell interrupt. The shell, sudo, proxy and developer-tool
// requests answer nothing yet.
class TerminalFamily final : public TerminalHandlers {
public:
    using MakePortMonitor = std::function<std::shared_ptr<PortMonitorService>(PortMonitorService::Callbacks)>;

    // `makePortMonitor` makes each start's dev-server service; without one
    // the family runs no dev servers.
    TerminalFamily(DaemonContext& context, DevServerBook& book, std::shared_ptr<TerminalSessionManager> sessions,
                   std::shared_ptr<SudoPasswordManager> sudo, MakePortMonitor makePortMonitor);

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

    Awaitable handleDevServerStart(std::string clientId, WSPacket packet) override;
    Awaitable handleDevServerStop(std::string clientId, WSPacket packet) override;
    Awaitable handleDevServerStatus(std::string clientId, WSPacket packet) override;
    Awaitable handleProxyDetectPorts(std::string clientId, WSPacket packet) override;
    Awaitable handleTerminalInterrupt(WSPacket packet) override;

    void createPortMonitor() override;
    Awaitable shutdownAll() override;

private:
    DaemonContext& context_;
    DevServerBook& book_;
    std::shared_ptr<TerminalSessionManager> sessions_;
    std::shared_ptr<SudoPasswordManager> sudo_;
    MakePortMonitor makePortMonitor_;
};

}  // namespace bexil::terminal
