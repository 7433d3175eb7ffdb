#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/agents/AgentPathFinder.hpp"
#include "daemon/workspace/WizardAgents.hpp"
#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/SystemLog.hpp"
#include "platform/ToolPaths.hpp"

namespace bexil::workspace {

// What the agent drivers of the wizard are made with. The shared pointers
// keep the launcher and the path finder alive as long as any driver maker.
struct AgentDriverDependencies {
    std::shared_ptr<ProcessLauncher> launcher;
    // The agent detector: where each CLI is installed.
    std::shared_ptr<agents::AgentPathFinder> pathFinder;
    Clock* clock = nullptr;
    // Each driver's strand is made on it.
    boost::asio::any_io_executor executor;
    // CLI lookups probe for seconds: they run here.
    boost::asio::any_io_executor blocking;
    HostEnvironment host;
    ToolPaths tools;
    std::shared_ptr<SystemLog> systemLog;
};

// Makes the driver of each engine kind: Claude, Codex and Gemini have their
// own, every other kind runs its CLI command ("echo" when it has none).
RegistryWizardAgents::MakeEngine makeAgentDrivers(AgentDriverDependencies dependencies);

}  // namespace bexil::workspace
