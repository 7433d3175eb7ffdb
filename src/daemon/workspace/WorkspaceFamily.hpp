#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/BackendAccess.hpp"
#include "daemon/core/DaemonContext.hpp"
#include "daemon/sessions/AgentSessionBook.hpp"
#include "daemon/core/families/PushNotificationService.hpp"
#include "daemon/core/families/SudoPasswordManager.hpp"
#include "daemon/core/families/Family.hpp"
#include "daemon/sessions/ShellSessionRegistry.hpp"
#include "daemon/workspace/GitCommandRunner.hpp"
#include "daemon/workspace/GitFileRequests.hpp"
#include "daemon/workspace/ProcessRunner.hpp"
#include "daemon/workspace/ProjectWizard.hpp"
#include "daemon/workspace/WizardAgents.hpp"
#include "daemon/workspace/WorkspaceOrchestrator.hpp"
#include "daemon/workspace/WorkspaceRequests.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/ToolPaths.hpp"
#include "shared/util/KeyedTurns.hpp"

namespace bexil {
class AgentTaskService;
class ProfileService;
}  // namespace bexil

namespace bexil::workspace {

// The workspace, repository, wizard, git and file requests of the phone,
// answered through the daemon context; the wizard's build sessions keep
// their last events and task rows in the agent session book.
class WorkspaceFamily final : public Family {
public:
    struct Dependencies {
        // The registry shared with the terminal and agent families.
        std::shared_ptr<terminal::ShellSessionRegistry> registry;
        // The engine sessions' registry: the wizard's build sessions live
        // there, so the phone's answers and prompts reach them.
        std::shared_ptr<agents::AgentSessionRegistry> agentSessions;
        std::shared_ptr<ProcessLauncher> launcher;
        std::shared_ptr<SudoPasswordManager> sudo;
        std::shared_ptr<PushNotificationService> notifications;
        std::shared_ptr<BackendAccess> backend;
        // None: the wizard's sessions get no task rows.
        std::shared_ptr<AgentTaskService> agentTasks;
        // None: every agent acts without asking.
        std::shared_ptr<ProfileService> profiles;
        RegistryWizardAgents::MakeEngine makeEngine;
        // The daemon's own environment and the user's home folder.
        HostEnvironment host;
        ToolPaths tools;
        // Where gh may be installed; empty: the usual places.
        std::vector<std::string> ghCandidates;
        // A tool's path on the login shell's PATH; blocks while it asks.
        std::function<std::optional<std::string>(std::string name)> findOnLoginPath;
    };

    // `book` is shared with the other families that keep agent sessions.
    WorkspaceFamily(DaemonContext& context, std::shared_ptr<AgentSessionBook> book, Dependencies dependencies);
    ~WorkspaceFamily() override;

    PacketRoutes routes() override;

    // The containment check against the registered folders and the active
    // workspaces; main actor.
    bool isPathInWorkspace(const std::string& path) const;

private:
    WorkspaceRequests::Services requestServices();
    GitFileRequests::Services gitFileServices();
    ProjectWizard::Services wizardServices();
    Awaitable sendAll(std::vector<WSPacket> packets, std::string clientId);
    Awaitable list(std::string clientId, WSPacket packet);
    Awaitable create(std::string clientId, WSPacket packet);
    Awaitable start(std::string clientId, WSPacket packet);
    Awaitable stop(std::string clientId, WSPacket packet);
    Awaitable scanRepos(std::string clientId, WSPacket packet);
    Awaitable repoAnalyze(std::string clientId, WSPacket packet);
    Awaitable wizardStart(std::string clientId, WSPacket packet);
    Awaitable wizardExecute(std::string clientId, WSPacket packet);
    Awaitable gitOrFile(std::string clientId, WSPacket packet);

    DaemonContext& context_;
    std::shared_ptr<AgentSessionBook> book_;
    Dependencies deps_;
    TildeExpander expand_;
    // For callbacks from other threads and from sessions that may outlive
    // the daemon.
    std::weak_ptr<DaemonContext> daemon_;
    ProcessRunner processes_;
    GitCommandRunner git_;
    WorkspaceOrchestrator orchestrator_;
    WorkspaceRequests requests_;
    GitFileRequests gitFiles_;
    // A client walks one tree at a time: a flood of "file:tree" from one
    // phone holds one thread of the blocking pool, not all of them.
    KeyedTurns treeWalks_;
    // Likewise one analysis at a time: each may hold a manifest of up to
    // 16 MiB, parsed whole, and a phone's burst must not hold one per thread.
    KeyedTurns analyses_;
    RegistryWizardAgents wizardAgents_;
    std::shared_ptr<ProjectWizard> wizard_;
};

}  // namespace bexil::workspace
