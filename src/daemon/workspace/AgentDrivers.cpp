/*
 * Turns one bundle of daemon services into a callable that builds the agent driver for an engine
 * kind. The bundle is moved once into shared, constant storage; a call then picks a branch by kind
 * and hands the session's id, folder and mode on, together with the services that driver takes.
 */
#include "daemon/workspace/AgentDrivers.hpp"

#include "daemon/agents/ClaudeCodeSession.hpp"
#include "daemon/agents/CodexSession.hpp"
#include "daemon/agents/GeminiSession.hpp"
#include "daemon/agents/GenericCLIEngine.hpp"

namespace bexil::workspace {

RegistryWizardAgents::MakeEngine makeAgentDrivers(AgentDriverDependencies dependencies) {
    // The callable and its copies share this bundle, and through it the launcher and the path
    // finder. The branches below pass those two on as raw pointers or references, so some owner
    // has to outlive the drivers.
    auto deps = std::make_shared<const AgentDriverDependencies>(std::move(dependencies));
    return [deps](AIEngineType type, std::string id, std::string folder, std::optional<std::string> aiContext,
                  PermissionMode mode) -> std::shared_ptr<agents::AIEngine> {
        switch (type) {
        case AIEngineType::claude:
            // aiContext goes to this driver; the other branches leave it unused.
            return agents::ClaudeCodeSession::create(
                std::move(id), std::move(folder), std::move(aiContext), mode,
                agents::ClaudeCodeSession::Dependencies{deps->executor, *deps->launcher, deps->host, deps->clock,
                                                        deps->pathFinder.get(), deps->blocking});
        case AIEngineType::codex:
        case AIEngineType::gemini: {
            agents::AgentSessionContext context;
            context.launcher = deps->launcher.get();
            context.clock = deps->clock;
            context.executor = deps->executor;
            context.host = deps->host;
            context.pathFinder = deps->pathFinder.get();
            context.systemLog = deps->systemLog;
            context.blockingExecutor = deps->blocking;
            if (type == AIEngineType::codex)
                return agents::CodexSession::create(std::move(id), std::move(folder), mode, std::move(context));
            return agents::GeminiSession::create(std::move(id), std::move(folder), mode, std::move(context));
        }
        default:
            // launcher and pathFinder are dereferenced here, so both must be set by the time a
            // driver is made.
            return agents::GenericCLIEngine::create(
                std::move(id), type, std::move(folder), std::string(cliCommand(type).value_or("echo")), std::nullopt,
                mode,
                agents::GenericCLIEngine::Dependencies{deps->executor, *deps->launcher, *deps->pathFinder, deps->host,
                                                       deps->tools, deps->blocking});
        }
    };
}

}  // namespace bexil::workspace
