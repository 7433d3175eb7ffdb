#include "daemon/agents/AgentSessionServices.hpp"

#include "daemon/agents/CodexSession.hpp"
#include "daemon/agents/GeminiSession.hpp"
#include "daemon/agents/GenericCLIEngine.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::agents {
namespace asio = boost::asio;

namespace {

OpenClawService::Dependencies gatewayDependencies(const AgentSessionServices::Dependencies& dependencies) {
    OpenClawService::Dependencies gateway;
    gateway.launcher = dependencies.launcher.get();
    gateway.clock = dependencies.clock;
    gateway.host = dependencies.host;
    return gateway;
}

}  // namespace

AgentSessionServices::AgentSessionServices(Dependencies dependencies)
    : host_(dependencies.host),
      clock_(dependencies.clock),
      tools_(dependencies.tools),
      actors_(dependencies.actorExecutor),
      sessionLog_(dependencies.sessionLog),
      launcher_(dependencies.launcher),
      detectorLog_(dependencies.detectorLog),
      blocking_(dependencies.blockingExecutor),
      detector_(dependencies.host, *launcher_, *dependencies.clock, *detectorLog_, dependencies.tools),
      openClawStrand_(asio::make_strand(dependencies.actorExecutor)),
      openClaw_(std::make_shared<OpenClawService>(openClawStrand_, gatewayDependencies(dependencies))),
      registry_(std::make_shared<AgentSessionRegistry>(dependencies.actorExecutor)) {}

asio::awaitable<void> AgentSessionServices::interruptEngineSession(std::string sessionId) {
    auto registry = registry_;
    co_await registry->interruptSession(std::move(sessionId));
}

std::shared_ptr<ClaudeCodeSession> AgentSessionServices::makeClaudeSession(std::string id, std::string workspacePath,
                                                                           std::optional<std::string> aiContext,
                                                                           PermissionMode mode) {
    return ClaudeCodeSession::create(
        std::move(id), std::move(workspacePath), std::move(aiContext), mode,
        ClaudeCodeSession::Dependencies{actors_, *launcher_, host_, clock_, &detector_, blocking_});
}

std::shared_ptr<AIEngine> AgentSessionServices::makeEngineSession(std::string id, AIEngineType type,
                                                                  std::string workspacePath, std::string command,
                                                                  std::optional<std::string> apiKey,
                                                                  PermissionMode mode) {
    AgentSessionContext context;
    context.launcher = launcher_.get();
    context.clock = clock_;
    context.executor = actors_;
    context.host = host_;
    context.pathFinder = &detector_;
    context.systemLog = sessionLog_;
    context.blockingExecutor = blocking_;
    if (type == AIEngineType::codex)
        return CodexSession::create(std::move(id), std::move(workspacePath), mode, context);
    if (type == AIEngineType::gemini)
        return GeminiSession::create(std::move(id), std::move(workspacePath), mode, context);
    return GenericCLIEngine::create(
        std::move(id), type, std::move(workspacePath), std::move(command), std::move(apiKey), mode,
        GenericCLIEngine::Dependencies{actors_, *launcher_, detector_, host_, tools_, blocking_});
}

asio::awaitable<std::vector<std::string>> AgentSessionServices::detectAll() {
    auto detection = detector_.detectAllOn(blocking_);
    auto found = co_await std::move(detection);
    std::vector<std::string> rawValues;
    for (auto type : found) rawValues.emplace_back(rawValue(type));
    co_return rawValues;
}

asio::awaitable<bool> AgentSessionServices::isOpenClawInstalled() {
    auto check = runOn(openClawStrand_, [gateway = openClaw_] { return gateway->isInstalled(); });
    co_return co_await std::move(check);
}

}  // namespace bexil::agents
