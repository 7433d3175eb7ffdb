#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/protocol/WSPacket.hpp"

namespace bexil::workspace {

// Workspace, repository, wizard, git and file packet handlers; each answers
// its client itself.
class WorkspaceHandlers {
public:
    using Awaitable = boost::asio::awaitable<void>;

    virtual ~WorkspaceHandlers() = default;

    virtual Awaitable handleWorkspaceList(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleWorkspaceCreate(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleWorkspaceStart(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleWorkspaceStop(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleWorkspaceScanRepos(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleRepoAnalyze(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleWizardStart(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleWizardExecute(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleGitCheckpoint(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleGitDiff(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleGitRollback(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleGitHistory(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleGitFileDiff(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleGitBranches(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleGitCheckout(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleGitPull(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleGitStage(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleGitDiscard(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleFileTree(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleFileRead(std::string clientId, WSPacket packet) = 0;
};

// Serves none of them.
class NullWorkspaceHandlers final : public WorkspaceHandlers {
public:
    Awaitable handleWorkspaceList(std::string, WSPacket) override { co_return; }
    Awaitable handleWorkspaceCreate(std::string, WSPacket) override { co_return; }
    Awaitable handleWorkspaceStart(std::string, WSPacket) override { co_return; }
    Awaitable handleWorkspaceStop(std::string, WSPacket) override { co_return; }
    Awaitable handleWorkspaceScanRepos(std::string, WSPacket) override { co_return; }
    Awaitable handleRepoAnalyze(std::string, WSPacket) override { co_return; }
    Awaitable handleWizardStart(std::string, WSPacket) override { co_return; }
    Awaitable handleWizardExecute(std::string, WSPacket) override { co_return; }
    Awaitable handleGitCheckpoint(std::string, WSPacket) override { co_return; }
    Awaitable handleGitDiff(std::string, WSPacket) override { co_return; }
    Awaitable handleGitRollback(std::string, WSPacket) override { co_return; }
    Awaitable handleGitHistory(std::string, WSPacket) override { co_return; }
    Awaitable handleGitFileDiff(std::string, WSPacket) override { co_return; }
    Awaitable handleGitBranches(std::string, WSPacket) override { co_return; }
    Awaitable handleGitCheckout(std::string, WSPacket) override { co_return; }
    Awaitable handleGitPull(std::string, WSPacket) override { co_return; }
    Awaitable handleGitStage(std::string, WSPacket) override { co_return; }
    Awaitable handleGitDiscard(std::string, WSPacket) override { co_return; }
    Awaitable handleFileTree(std::string, WSPacket) override { co_return; }
    Awaitable handleFileRead(std::string, WSPacket) override { co_return; }
};

}  // namespace bexil::workspace
