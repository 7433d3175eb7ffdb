#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/sessions/AgentSessionBook.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::orchestration {

// The slash commands and skills the phone sees: scanned off the main actor
// below the home folder and the given folders, kept in the agent-session
// book as the last scan, and sent as "agents:slash_commands". Main actor.
class SlashCommands {
public:
    // `home` is the platform's home folder.
    SlashCommands(DaemonContext& context, AgentSessionBook& book, std::string home);

    // "agents:slash_commands_request": the registered folders and the
    // request's "path", each once, scanned and sent to the client.
    boost::asio::awaitable<void> handleRequest(std::string clientId, WSPacket packet);
    // Replaces the last scan with one of `folders`.
    boost::asio::awaitable<void> rescan(std::vector<std::string> folders);
    // "agents:slash_commands" of the last scan.
    void send(const std::string& clientId);

private:
    DaemonContext& context_;
    AgentSessionBook& book_;
    const std::string home_;
};

}  // namespace bexil::orchestration
