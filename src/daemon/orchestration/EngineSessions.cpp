#include "daemon/orchestration/EngineSessions.hpp"

#include <boost/json/serialize.hpp>

#include "daemon/agents/JsonRpcMessage.hpp"
#include "daemon/sessions/PermissionRequestSummary.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;

EngineSessions::EngineSessions(DaemonContext& context, AgentSessionBook& book, SlashCommands& slashCommands,
                               EngineSessionServices services)
    : context_(context),
      book_(book),
      slashCommands_(slashCommands),
      services_(std::move(services)),
      forwarder_(EventForwarder::create(context, book, services_)) {}

asio::awaitable<void> EngineSessions::handleEngineMessage(WSPacket packet) {
    auto sessionId = packet.value("sessionId");
    auto message = packet.value("message");
    if (!sessionId || !message || !services_.agents) co_return;
    std::string id(*sessionId);
    std::string text(*message);
    auto engineType = packet.value("engineType").value_or("");
    std::optional<std::string> images;
    if (auto value = packet.value("images")) images = std::string(*value);

    auto registry = services_.agents->registry();
    co_await lanes_.acquire(id);
    {
        KeyedTurns::Turn lane(lanes_, id);
        forwarder_->openTurn(id);
        // The question goes on record before the agent can answer it.
        forwarder_->recordUserMessage(id, text);
        if (engineType == "claude") {
            if (auto session = co_await registry->findClaudeSession(id)) co_await session->sendMessage(text, images);
        } else if (auto engine = co_await registry->findEngineSession(id)) {
            co_await engine->sendMessage(text);
        }
    }
}

asio::awaitable<void> EngineSessions::handleEngineUserResponse(WSPacket packet) {
    auto sessionId = packet.value("sessionId");
    auto answerValue = packet.value("answer");
    if (!sessionId || !answerValue || !services_.agents) co_return;
    std::string id(*sessionId);
    std::string answer(*answerValue);
    auto engineType = packet.value("engineType").value_or("");
    auto requestId = packet.value("permissionRequestId");
    auto registry = services_.agents->registry();
    // An answer lets the turn go on to an end of its own.
    forwarder_->openTurn(id);

    if (engineType == "claude") {
        if (auto session = co_await registry->findClaudeSession(id)) {
            if (requestId) {
                auto responding =
                    session->respondToPermission(std::string(*requestId), permissionRequest::answerWord(answer));
                co_await std::move(responding);
            } else {
                auto responding = session->respondToQuestion(answer);
                co_await std::move(responding);
            }
        }
    } else if (engineType == "codex" && requestId) {
        auto key = id + ":" + std::string(*requestId);
        std::string approvalType = "command";
        if (auto cached = book_.codexApprovalTypeCache.find(key); cached != book_.codexApprovalTypeCache.end()) {
            approvalType = cached->second;
            book_.codexApprovalTypeCache.erase(cached);
        }
        boost::json::object document{{"_approvalId", agents::parseDecimalInteger(*requestId).value_or(0)},
                                     {"_approvalType", approvalType},
                                     {"answer", answer}};
        if (auto question = packet.value("questionId")) document["_questionId"] = std::string(*question);
        co_await registry->sendEngineResponse(boost::json::serialize(document), id);
    } else if (auto rpcId = requestId ? agents::parseDecimalInteger(*requestId) : std::nullopt;
               engineType == "gemini" && rpcId) {
        co_await registry->sendEnginePermissionResponse(answer, *rpcId, id);
    } else if (auto engine = co_await registry->findEngineSession(id)) {
        co_await engine->respondToQuestion(answer);
    }

    book_.sessionLastEvent.erase(id);
    forwarder_->queueTaskUpdate(id, AgentTask::TaskStatus::running);
}

asio::awaitable<void> EngineSessions::handleEngineClose(std::string clientId, WSPacket packet) {
    auto sessionId = packet.value("sessionId");
    if (!sessionId) co_return;
    std::string id(*sessionId);
    book_.sessionLastEvent.erase(id);
    book_.sessionTaskMap.erase(id);
    forwarder_->forgetTurns(id);
    if (services_.agents) {
        auto registry = services_.agents->registry();
        try {
            if (packet.value("engineType") == "claude")
                co_await registry->removeClaudeSession(id);
            else
                co_await registry->removeEngineSession(id);
        } catch (const std::exception& e) {
            // The phone still hears that the session is closed.
            context_.log("engineClose error: " + std::string(e.what()));
        }
    }
    context_.send(WSPacket(WSAction::engineClose, WSPacket::Payload{{"sessionId", id}}, packet.id()), clientId);
}

}  // namespace bexil::orchestration
