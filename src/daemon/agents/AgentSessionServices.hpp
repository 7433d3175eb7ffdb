#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/agents/AgentDetector.hpp"
#include "daemon/agents/OpenClawService.hpp"
#include "daemon/core/AgentServices.hpp"
#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/SystemLog.hpp"
#include "platform/ToolPaths.hpp"

namespace bexil::agents {

// The agent-sessions subsystem as the daemon core sees it: the process's
// one agent detector and the daemon's one OpenClaw gateway client.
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
        // The gateway client's strand is made on it.
        boost::asio::any_io_executor actorExecutor;
    };

    explicit AgentSessionServices(Dependencies dependencies);

    boost::asio::awaitable<std::vector<std::string>> detectAll() override;
    boost::asio::awaitable<bool> isOpenClawInstalled() override;
    // No agent session is registered anywhere yet, so there is none to
    // interrupt.
    boost::asio::awaitable<void> interruptEngineSession(std::string) override { co_return; }

    AgentDetector& detector() noexcept { return detector_; }
    const std::shared_ptr<OpenClawService>& openClaw() const noexcept { return openClaw_; }
    // The gateway client's actor: its coroutines are spawned there.
    const boost::asio::strand<boost::asio::any_io_executor>& openClawStrand() const noexcept { return openClawStrand_; }

private:
    std::shared_ptr<ProcessLauncher> launcher_;
    std::shared_ptr<SystemLog> detectorLog_;
    boost::asio::any_io_executor blocking_;
    AgentDetector detector_;
    boost::asio::strand<boost::asio::any_io_executor> openClawStrand_;
    std::shared_ptr<OpenClawService> openClaw_;
};

}  // namespace bexil::agents
