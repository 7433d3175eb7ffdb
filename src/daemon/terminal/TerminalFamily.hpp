#pragma once

#include <functional>
#include <memory>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/terminal/DevServerBook.hpp"
#include "daemon/core/families/SudoPasswordManager.hpp"
#include "daemon/core/families/Family.hpp"
#include "daemon/terminal/PortMonitorService.hpp"
#include "daemon/terminal/TerminalServices.hpp"
#include "daemon/terminal/TerminalSessionManager.hpp"

namespace bexil::terminal {

// The phone's shells, sudo, dev servers, developer tools and loopback
// requests. Every reply goes to the client that asked, with its packet id;
// shell output and prompt-ready signals go to the last active client.
class TerminalFamily final : public Family {
public:
    using MakePortMonitor = std::function<std::shared_ptr<PortMonitorService>(PortMonitorService::Callbacks)>;

    // Dev servers and the interrupt only: `makePortMonitor` makes each
    // start's dev-server service; without one the family runs no dev servers.
    TerminalFamily(DaemonContext& context, std::shared_ptr<TerminalSessionManager> sessions,
                   std::shared_ptr<SudoPasswordManager> sudo, MakePortMonitor makePortMonitor);
    // Every request, over the services' registry, broker and tools; the core
    // must hold `services->passwordManager()` as its sudo password manager.
    TerminalFamily(DaemonContext& context, std::shared_ptr<TerminalServices> services);

    PacketRoutes routes() override;

    // Daemon start makes the per-run dev-server service, before packets can
    // arrive; the stop awaits the end of every dev server it started.
    Awaitable onStart() override;
    Awaitable onStopping() override;
    // The dev-server service of this run, replacing an earlier one.
    void createPortMonitor();

    const DevServerBook& book() const noexcept { return book_; }

private:
    Awaitable handleTerminalCreate(std::string clientId, WSPacket packet);
    Awaitable handleTerminalInput(std::string clientId, WSPacket packet);
    Awaitable handleTerminalClose(std::string clientId, WSPacket packet);
    Awaitable handleTerminalComplete(std::string clientId, WSPacket packet);
    Awaitable handleSudoRequest(std::string clientId, WSPacket packet);
    Awaitable handleProxyRequest(std::string clientId, WSPacket packet);
    Awaitable handleDevtoolsProcessList(std::string clientId, WSPacket packet);
    Awaitable handleDevtoolsProcessKill(std::string clientId, WSPacket packet);
    Awaitable handleDevtoolsPortsList(std::string clientId, WSPacket packet);
    Awaitable handleDevtoolsHttpRequest(std::string clientId, WSPacket packet);
    Awaitable handleDevtoolsSystemResources(std::string clientId, WSPacket packet);
    // Dev servers and port detection: "path" is required ("devserver:start"
    // also a non-empty "command", else it answers "error" {"message":
    // "Missing path or command for dev server"}); a leading "~" is the home
    // folder.
    Awaitable handleDevServerStart(std::string clientId, WSPacket packet);
    Awaitable handleDevServerStop(std::string clientId, WSPacket packet);
    Awaitable handleDevServerStatus(std::string clientId, WSPacket packet);
    Awaitable handleProxyDetectPorts(std::string clientId, WSPacket packet);
    // Interrupts the shell of the session "sessionId" (SIGINT); no reply.
    Awaitable handleTerminalInterrupt(WSPacket packet);

    // The session's callbacks run on its reader; they hop to the main actor.
    void installCallbacks(TerminalSession& session);

    DaemonContext& context_;
    DevServerBook book_;
    std::shared_ptr<TerminalSessionManager> sessions_;
    std::shared_ptr<SudoPasswordManager> sudo_;
    MakePortMonitor makePortMonitor_;
    std::shared_ptr<TerminalServices> services_;
};

}  // namespace bexil::terminal
