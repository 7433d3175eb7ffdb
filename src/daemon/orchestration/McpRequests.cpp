#include "daemon/orchestration/McpRequests.hpp"

#include "daemon/orchestration/McpServerListing.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;

McpRequests::McpRequests(DaemonContext& context, AgentExtraServices services)
    : context_(context),
      services_(std::move(services)),
      healthCheck_(*services_.loopbackHttp, *services_.launcher, services_.host,
                   // Only called while a check runs, on the main actor.
                   [&context](const std::string& line) { context.log(line); }) {}

asio::awaitable<void> McpRequests::handleMCPList(std::string clientId, WSPacket packet) {
    std::optional<std::string> path;
    if (auto value = packet.value("path")) path = std::string(*value);
    auto scanning = runOn(context_.blockingExecutor(), [home = services_.host.homeDirectory, path] {
        return mcpServers::mcpListPayload(mcpServers::scanMCPServers(home, path));
    });
    auto payload = co_await std::move(scanning);
    context_.send(WSPacket(WSAction::mcpListResult, std::move(payload), packet.id()), clientId);
}

asio::awaitable<void> McpRequests::handleMCPHealthCheck(std::string clientId, WSPacket packet) {
    auto checking = healthCheck_.check(packet.payload());
    auto result = co_await std::move(checking);
    if (!result) co_return;
    context_.send(WSPacket(WSAction::mcpHealthResult, std::move(*result), packet.id()), clientId);
}

}  // namespace bexil::orchestration
