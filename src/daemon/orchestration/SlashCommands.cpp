#include "daemon/orchestration/SlashCommands.hpp"

#include "daemon/orchestration/SlashCommandScanner.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;

SlashCommands::SlashCommands(DaemonContext& context, AgentSessionBook& book, std::string home)
    : context_(context), book_(book), home_(std::move(home)) {}

asio::awaitable<void> SlashCommands::handleRequest(std::string clientId, WSPacket packet) {
    std::optional<std::string> path;
    if (auto value = packet.value("path")) path = std::string(*value);
    co_await rescan(slashCommands::requestFolders(context_.registeredWorkspacePaths(), path, home_));
    send(clientId);
}

asio::awaitable<void> SlashCommands::rescan(std::vector<std::string> folders) {
    // Thousands of command files take seconds to read: never on the main actor.
    auto scanning = runOn(context_.blockingExecutor(), [home = home_, folders = std::move(folders)] {
        return slashCommands::scanSlashCommands(home, folders);
    });
    book_.detectedSlashCommands = co_await std::move(scanning);
}

void SlashCommands::send(const std::string& clientId) {
    context_.send(
        WSPacket(WSAction::slashCommandsDetected, slashCommands::slashCommandsPayload(book_.detectedSlashCommands)),
        clientId);
}

}  // namespace bexil::orchestration
