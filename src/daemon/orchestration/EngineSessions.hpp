#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/sessions/AgentSessionBook.hpp"
#include "daemon/orchestration/EngineSessionServices.hpp"
#include "daemon/orchestration/EventForwarder.hpp"
#include "daemon/orchestration/SlashCommands.hpp"
#include "shared/util/KeyedTurns.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::orchestration {

// The phone's agent sessions of the engine family: "engine:create" starts
// one, "engine:message", "engine:user_response" and "engine:close" feed,
// answer and end it. Prompts of one session reach its agent in the order
// they came, the first prompt of the create first. Answers, prompts and
// first messages never go into the debug log. Main actor.
class EngineSessions {
public:
    // A create rescans `slashCommands` in the registered folders and sends
    // them.
    EngineSessions(DaemonContext& context, AgentSessionBook& book, SlashCommands& slashCommands,
                   EngineSessionServices services);

    // The session is made under `sessionId`, whose place under the cap is held.
    boost::asio::awaitable<void> handleEngineCreate(std::string clientId, WSPacket packet, std::string sessionId);
    boost::asio::awaitable<void> handleEngineMessage(WSPacket packet);
    boost::asio::awaitable<void> handleEngineUserResponse(WSPacket packet);
    boost::asio::awaitable<void> handleEngineClose(std::string clientId, WSPacket packet);

    // The request's mode when it names one exactly, else the profile's for
    // the engine; dangerous without a profile.
    PermissionMode resolvePermissionMode(const WSPacket& packet, AIEngineType engineType) const;

private:
    struct Create;
    // Both give the session's lane up once the first prompt is handed over.
    boost::asio::awaitable<void> createClaude(std::shared_ptr<Create> create, KeyedTurns::Turn& lane);
    boost::asio::awaitable<void> createEngine(std::shared_ptr<Create> create, KeyedTurns::Turn& lane);
    boost::asio::awaitable<void> firstPromptSteps(std::shared_ptr<Create> create);
    boost::asio::awaitable<void> rescanSlashCommands(std::string clientId);
    void answerWithError(const Create& create, const std::string& description);
    // Forgets a session whose start failed: out of the registry and the book.
    boost::asio::awaitable<void> forgetFailedStart(const Create& create);

    DaemonContext& context_;
    AgentSessionBook& book_;
    SlashCommands& slashCommands_;
    EngineSessionServices services_;
    std::shared_ptr<EventForwarder> forwarder_;
    KeyedTurns lanes_;
};

}  // namespace bexil::orchestration
