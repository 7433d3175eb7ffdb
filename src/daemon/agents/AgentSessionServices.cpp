#include "daemon/agents/AgentSessionServices.hpp"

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
    : launcher_(dependencies.launcher),
      detectorLog_(dependencies.detectorLog),
      blocking_(dependencies.blockingExecutor),
      detector_(dependencies.host, *launcher_, *dependencies.clock, *detectorLog_, dependencies.tools),
      openClawStrand_(asio::make_strand(dependencies.actorExecutor)),
      openClaw_(std::make_shared<OpenClawService>(openClawStrand_, gatewayDependencies(dependencies))) {}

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
