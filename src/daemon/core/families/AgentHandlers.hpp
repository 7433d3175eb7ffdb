#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared/protocol/WSPacket.hpp"

namespace bexil::orchestration {

// One slash command or skill: its name and description.
using SlashCommand = std::map<std::string, std::string>;

// The agent packet handlers the dispatcher awaits. Those with a client id
// answer that client themselves; those with the packet alone feed sessions
// whose output goes to the last active client.
class AgentHandlers {
public:
    using Awaitable = boost::asio::awaitable<void>;

    virtual ~AgentHandlers() = default;

    virtual Awaitable handleClaudeCreate(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleClaudeClose(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleOpenClawStatus(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleOpenClawMessage(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleEngineCreate(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleEngineClose(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleMCPList(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleMCPHealthCheck(std::string clientId, WSPacket packet) = 0;

    virtual Awaitable handleClaudeMessage(WSPacket packet) = 0;
    virtual Awaitable handleClaudeUserResponse(WSPacket packet) = 0;
    virtual Awaitable handleEngineMessage(WSPacket packet) = 0;
    virtual Awaitable handleEngineUserResponse(WSPacket packet) = 0;
    // Stops the current turn of the agent session "sessionId" (Claude
    // sessions of "claude:create" are not among them); no reply.
    virtual Awaitable handleEngineInterrupt(WSPacket packet) = 0;

    // Reads the user's and each folder's slash-command and skill files; the
    // first occurrence of a name wins. Synchronous, on the main actor.
    virtual std::vector<SlashCommand> scanSlashCommands(const std::vector<std::string>& folders) = 0;

    // Sends "agents:slash_commands" built from the daemon's last scan to the
    // client, or to every phone without one.
    virtual Awaitable sendSlashCommands(std::optional<std::string> clientId) = 0;

    // Daemon start runs it in a task of its own: starts the transcript
    // watcher unless it runs already.
    virtual Awaitable startSessionFileWatcher() = 0;
    // Daemon stop calls it: the transcript watcher and the context sync stop
    // until the next start. Returns at once.
    virtual void stopSessionFileWatcher() = 0;
};

// Serves none of them: nothing is answered and no command is found.
class NullAgentHandlers final : public AgentHandlers {
public:
    Awaitable handleClaudeCreate(std::string, WSPacket) override { co_return; }
    Awaitable handleClaudeClose(std::string, WSPacket) override { co_return; }
    Awaitable handleOpenClawStatus(std::string, WSPacket) override { co_return; }
    Awaitable handleOpenClawMessage(std::string, WSPacket) override { co_return; }
    Awaitable handleEngineCreate(std::string, WSPacket) override { co_return; }
    Awaitable handleEngineClose(std::string, WSPacket) override { co_return; }
    Awaitable handleMCPList(std::string, WSPacket) override { co_return; }
    Awaitable handleMCPHealthCheck(std::string, WSPacket) override { co_return; }
    Awaitable handleClaudeMessage(WSPacket) override { co_return; }
    Awaitable handleClaudeUserResponse(WSPacket) override { co_return; }
    Awaitable handleEngineMessage(WSPacket) override { co_return; }
    Awaitable handleEngineUserResponse(WSPacket) override { co_return; }
    Awaitable handleEngineInterrupt(WSPacket) override { co_return; }
    std::vector<SlashCommand> scanSlashCommands(const std::vector<std::string>&) override { return {}; }
    Awaitable sendSlashCommands(std::optional<std::string>) override { co_return; }
    Awaitable startSessionFileWatcher() override { co_return; }
    void stopSessionFileWatcher() override {}
};

}  // namespace bexil::orchestration
