#pragma once

#include <memory>

#include "daemon/core/AgentServices.hpp"
#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/books/AgentSessionBook.hpp"
#include "daemon/core/families/AgentHandlers.hpp"
#include "daemon/orchestration/EngineSessionServices.hpp"
#include "daemon/orchestration/EngineSessions.hpp"
#include "daemon/orchestration/SessionFileWatcher.hpp"

namespace bexil::orchestration {

// The agent family as far as it is built: the engine sessions, the agent
// interrupt and the transcript watcher. The Claude, OpenClaw and MCP
// requests answer nothing yet, and no slash command is found.
class AgentFamily final : public AgentHandlers {
public:
    AgentFamily(DaemonContext& context, AgentSessionBook& book, std::shared_ptr<AgentServices> agents,
                std::shared_ptr<SessionFileWatcher> sessionFileWatcher, EngineSessionServices engine = {});

    Awaitable handleClaudeCreate(std::string, WSPacket) override { co_return; }
    Awaitable handleClaudeClose(std::string, WSPacket) override { co_return; }
    Awaitable handleOpenClawStatus(std::string, WSPacket) override { co_return; }
    Awaitable handleOpenClawMessage(std::string, WSPacket) override { co_return; }
    Awaitable handleMCPList(std::string, WSPacket) override { co_return; }
    Awaitable handleMCPHealthCheck(std::string, WSPacket) override { co_return; }
    Awaitable handleClaudeMessage(WSPacket) override { co_return; }
    Awaitable handleClaudeUserResponse(WSPacket) override { co_return; }
    std::vector<SlashCommand> scanSlashCommands(const std::vector<std::string>&) override { return {}; }
    Awaitable sendSlashCommands(std::optional<std::string>) override { co_return; }

    Awaitable handleEngineCreate(std::string clientId, WSPacket packet) override;
    Awaitable handleEngineMessage(WSPacket packet) override;
    Awaitable handleEngineUserResponse(WSPacket packet) override;
    Awaitable handleEngineClose(std::string clientId, WSPacket packet) override;
    Awaitable handleEngineInterrupt(WSPacket packet) override;
    Awaitable startSessionFileWatcher() override;

private:
    DaemonContext& context_;
    AgentSessionBook& book_;
    std::shared_ptr<AgentServices> agents_;
    std::shared_ptr<SessionFileWatcher> sessionFileWatcher_;
    EngineSessions engineSessions_;
};

}  // namespace bexil::orchestration
