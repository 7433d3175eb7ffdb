#pragma once

#include <functional>
#include <memory>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/books/DevServerBook.hpp"
#include "daemon/core/families/SudoPasswordManager.hpp"
#include "daemon/core/families/TerminalHandlers.hpp"
#include "daemon/terminal/PortMonitorService.hpp"
#include "daemon/terminal/TerminalServices.hpp"
#include "daemon/terminal/TerminalSessionManager.hpp"

namespace bexil::terminal {

// The phone's shells, sudo, dev servers, developer tools and loopback
// requests. Every reply goes to the client that asked, with its packet id;
// shell output and prompt-ready signals go to the last active client.
class TerminalFamily final : public TerminalHandlers {
public:
    using MakePortMonitor = std::function<std::shared_ptr<PortMonitorService>(PortMonitorService::Callbacks)>;

    // Dev servers and the interrupt only: `makePortMonitor` makes each
    // start's dev-server service; without one the family runs no dev servers.
    TerminalFamily(DaemonContext& context, DevServerBook& book, std::shared_ptr<TerminalSessionManager> sessions,
                   std::shared_ptr<SudoPasswordManager> sudo, MakePortMonitor makePortMonitor);
    // Every request, over the services' registry, broker and tools; the core
    // must hold `services->passwordManager()` as its sudo password manager.
    TerminalFamily(DaemonContext& context, DevServerBook& book, std::shared_ptr<TerminalServices> services);

    Awaitable handleTerminalCreate(std::string clientId, WSPacket packet) override;
    Awaitable handleTerminalInput(std::string clientId, WSPacket packet) override;
    Awaitable handleTerminalClose(std::string clientId, WSPacket packet) override;
    Awaitable handleTerminalComplete(std::string clientId, WSPacket packet) override;
    Awaitable handleSudoRequest(std::string clientId, WSPacket packet) override;
    Awaitable handleProxyRequest(std::string clientId, WSPacket packet) override;
    Awaitable handleDevtoolsProcessList(std::string clientId, WSPacket packet) override;
    Awaitable handleDevtoolsProcessKill(std::string clientId, WSPacket packet) override;
    Awaitable handleDevtoolsPortsList(std::string clientId, WSPacket packet) override;
    Awaitable handleDevtoolsHttpRequest(std::string clientId, WSPacket packet) override;
    Awaitable handleDevtoolsSystemResources(std::string clientId, WSPacket packet) override;

    Awaitable handleDevServerStart(std::string clientId, WSPacket packet) override;
    Awaitable handleDevServerStop(std::string clientId, WSPacket packet) override;
    Awaitable handleDevServerStatus(std::string clientId, WSPacket packet) override;
    Awaitable handleProxyDetectPorts(std::string clientId, WSPacket packet) override;
    Awaitable handleTerminalInterrupt(WSPacket packet) override;

    void createPortMonitor() override;
    Awaitable shutdownAll() override;

private:
    // The session's callbacks run on its reader; they hop to the main actor.
    void installCallbacks(TerminalSession& session);

    DaemonContext& context_;
    DevServerBook& book_;
    std::shared_ptr<TerminalSessionManager> sessions_;
    std::shared_ptr<SudoPasswordManager> sudo_;
    MakePortMonitor makePortMonitor_;
    std::shared_ptr<TerminalServices> services_;
};

}  // namespace bexil::terminal
