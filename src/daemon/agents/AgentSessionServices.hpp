#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/agents/AIEngine.hpp"
#include "daemon/agents/AgentDetector.hpp"
#include "daemon/agents/AgentSessionRegistry.hpp"
#include "daemon/agents/ClaudeCodeSession.hpp"
#include "daemon/agents/OpenClawService.hpp"
#include "daemon/core/AgentServices.hpp"
#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/SystemLog.hpp"
#include "platform/ToolPaths.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::agents {

// The agent-sessions subsystem as the daemon core sees it: the process's
// one agent detector, the daemon's one OpenClaw gateway client, the
// registry of agent sessions and the drivers it makes for them.
class AgentSessionServices final : public AgentServices {
public:
    struct Dependencies {
        HostEnvironment host;
        std::shared_ptr<ProcessLauncher> launcher;
        Clock* clock = nullptr;
        // The "AgentDetector" channel of the system log.
        std::shared_ptr<SystemLog> detectorLog;
        ToolPaths tools;
        // Detection runs there.
        boost::asio::any_io_executor blockingExecutor;
        // The gateway client's strand, the registry's and each driver's are
        // made on it.
        boost::asio::any_io_executor actorExecutor;
        // Where the Codex and Gemini drivers write their lines; none drops them.
        std::shared_ptr<SystemLog> sessionLog;
    };

    explicit AgentSessionServices(Dependencies dependencies);

    boost::asio::awaitable<std::vector<std::string>> detectAll() override;
    boost::asio::awaitable<bool> isOpenClawInstalled() override;
    boost::asio::awaitable<void> interruptEngineSession(std::string sessionId) override;

    const std::shared_ptr<AgentSessionRegistry>& registry() const noexcept { return registry_; }
    // A new driver, not yet started.
    std::shared_ptr<ClaudeCodeSession> makeClaudeSession(std::string id, std::string workspacePath,
                                                         std::optional<std::string> aiContext, PermissionMode mode);
    // Codex and Gemini get their own drivers; every other kind runs
    // `command` through the generic engine.
    std::shared_ptr<AIEngine> makeEngineSession(std::string id, AIEngineType type, std::string workspacePath,
                                                std::string command, std::optional<std::string> apiKey,
                                                PermissionMode mode);

    AgentDetector& detector() noexcept { return detector_; }
    // The detector's channel of the system log.
    SystemLog& detectorLog() noexcept { return *detectorLog_; }
    const std::shared_ptr<OpenClawService>& openClaw() const noexcept { return openClaw_; }
    // The gateway client's actor: its coroutines are spawned there.
    const boost::asio::strand<boost::asio::any_io_executor>& openClawStrand() const noexcept { return openClawStrand_; }

private:
    HostEnvironment host_;
    Clock* clock_;
    ToolPaths tools_;
    boost::asio::any_io_executor actors_;
    std::shared_ptr<SystemLog> sessionLog_;
    std::shared_ptr<ProcessLauncher> launcher_;
    std::shared_ptr<SystemLog> detectorLog_;
    boost::asio::any_io_executor blocking_;
    AgentDetector detector_;
    boost::asio::strand<boost::asio::any_io_executor> openClawStrand_;
    std::shared_ptr<OpenClawService> openClaw_;
    std::shared_ptr<AgentSessionRegistry> registry_;
};

}  // namespace bexil::agents
