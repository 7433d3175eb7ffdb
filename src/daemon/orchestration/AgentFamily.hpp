#pragma once

#include <cstddef>
#include <exception>
#include <memory>

#include "daemon/core/AgentServices.hpp"
#include "daemon/core/DaemonContext.hpp"
#include "daemon/sessions/AgentSessionBook.hpp"
#include "daemon/core/families/Family.hpp"
#include "daemon/orchestration/AgentExtraServices.hpp"
#include "daemon/orchestration/ClaudeSessions.hpp"
#include "daemon/orchestration/EngineSessionServices.hpp"
#include "daemon/orchestration/EngineSessions.hpp"
#include "daemon/orchestration/GatewayRequests.hpp"
#include "daemon/orchestration/McpRequests.hpp"
#include "daemon/orchestration/SessionFileWatcher.hpp"
#include "daemon/orchestration/SlashCommands.hpp"

namespace bexil::orchestration {

// The agent family: each request goes to the class of its concern. The
// transcript watcher and the context sync run from the daemon's start to
// its stop.
class AgentFamily final : public Family {
public:
    // Agent sessions open at once, of "claude:create" and "engine:create"
    // together; a create past it is refused.
    static constexpr std::size_t kMaxAgentSessions = 32;

    // `book` is shared with the other families that keep agent sessions.
    AgentFamily(DaemonContext& context, std::shared_ptr<AgentSessionBook> book, std::shared_ptr<AgentServices> agents,
                std::shared_ptr<SessionFileWatcher> sessionFileWatcher, AgentExtraServices extras,
                EngineSessionServices engine = {});
    ~AgentFamily() override;

    PacketRoutes routes() override;
    // Daemon start's last step starts the transcript watcher in a task of
    // its own; the stop stops it and the context sync until the next start.
    void onStarted() override;
    void onStop() override;

    // Starts the transcript watcher unless it runs already.
    Awaitable startSessionFileWatcher();
    // Returns at once.
    void stopSessionFileWatcher();

private:
    Awaitable handleClaudeCreate(std::string clientId, WSPacket packet);
    Awaitable handleClaudeClose(std::string clientId, WSPacket packet);
    Awaitable handleOpenClawStatus(std::string clientId, WSPacket packet);
    Awaitable handleOpenClawMessage(std::string clientId, WSPacket packet);
    Awaitable handleEngineCreate(std::string clientId, WSPacket packet);
    Awaitable handleEngineClose(std::string clientId, WSPacket packet);
    Awaitable handleMCPList(std::string clientId, WSPacket packet);
    Awaitable handleMCPHealthCheck(std::string clientId, WSPacket packet);
    Awaitable handleSlashCommandsRequest(std::string clientId, WSPacket packet);
    Awaitable handleClaudeMessage(WSPacket packet);
    Awaitable handleClaudeUserResponse(WSPacket packet);
    Awaitable handleEngineMessage(WSPacket packet);
    Awaitable handleEngineUserResponse(WSPacket packet);
    // Stops the current turn of the agent session "sessionId", whichever
    // packet made it; no reply.
    Awaitable handleEngineInterrupt(WSPacket packet);
    // True, with the phone told why, when kMaxAgentSessions are open or
    // held; otherwise a place is held for `sessionId`.
    boost::asio::awaitable<bool> refusedAsFull(const std::string& clientId, const WSPacket& packet,
                                               const std::string& sessionId);
    // Gives back the place held for `sessionId` if no session took it, then
    // rethrows `failure`, if any.
    Awaitable giveBackPlace(std::string sessionId, std::exception_ptr failure);

    DaemonContext& context_;
    std::shared_ptr<AgentSessionBook> book_;
    std::shared_ptr<AgentServices> agents_;
    std::shared_ptr<SessionFileWatcher> sessionFileWatcher_;
    AgentExtraServices extras_;
    std::shared_ptr<ClaudeSessions> claudeSessions_;
    GatewayRequests gatewayRequests_;
    McpRequests mcpRequests_;
    SlashCommands slashCommands_;
    EngineSessions engineSessions_;
};

}  // namespace bexil::orchestration
