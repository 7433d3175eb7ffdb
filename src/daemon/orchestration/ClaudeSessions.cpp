#include "daemon/orchestration/ClaudeSessions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/agents/ClaudeCodeSession.hpp"
#include "daemon/sessions/PermissionRequestSummary.hpp"
#include "daemon/agents/AgentSessionRegistry.hpp"
#include "shared/account/ProfileService.hpp"
#include "shared/util/Uuid.hpp"
#include "shared/util/Outcome.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;

namespace {

// Whether the create reply has gone out; a start failure reported before
// it waits for it, so the phone learns of the session before its failure.
struct CreateOutcome {
    bool replied = false;
    std::optional<WSPacket> failure;
};

}  // namespace

ClaudeSessions::ClaudeSessions(DaemonContext& context, AgentSessionBook& book, AgentExtraServices services)
    : context_(context), book_(book), services_(std::move(services)) {}

template <class Fn>
auto ClaudeSessions::onMain(Fn fn) {
    return [context = context_.weakContext(), self = weak_from_this(), fn = std::move(fn)](const auto&... args) {
        auto daemon = context.lock();
        if (!daemon) return;
        daemon->post([self, fn, args...] {
            if (auto family = self.lock()) fn(*family, args...);
        });
    };
}

std::string ClaudeSessions::projectName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

PermissionMode ClaudeSessions::resolveClaudePermissionMode(const std::optional<WSPacket::Payload>& payload) const {
    if (payload) {
        if (auto mode = payload->find("permissionMode"); mode != payload->end()) {
            if (mode->second == "safe") return PermissionMode::safe;
            if (mode->second == "dangerous") return PermissionMode::dangerous;
        }
    }
    if (!services_.profileService || !services_.profileService->profile()) return PermissionMode::dangerous;
    return services_.profileService->profile()->isDangerousMode(AIEngineType::claude) ? PermissionMode::dangerous
                                                                                      : PermissionMode::safe;
}

asio::awaitable<void> ClaudeSessions::handleClaudeCreate(std::string clientId, WSPacket packet, std::string id) {
    auto self = shared_from_this();
    auto path = packet.ownedValue("path");
    if (!path) {
        context_.log("claudeCreate: missing path");
        co_return;
    }
    auto aiContext = packet.ownedValue("aiContext");
    auto message = packet.ownedValue("message");
    auto workspaceId = packet.ownedValue("workspaceId");
    auto mode = resolveClaudePermissionMode(packet.payload());
    const Origin origin{id, projectName(*path), workspaceId};
    context_.log("claudeCreate: path=" + *path + ", sid=" + id + ", hasMessage=" + (message ? "true" : "false") +
                 ", permissionMode=" + (mode == PermissionMode::dangerous ? "dangerous" : "safe"));

    auto session = services_.makeClaudeSession(id, *path, aiContext, mode);
    auto inserting = services_.registry->insertClaudeSession(id, session);
    co_await std::move(inserting);

    auto outcome = std::make_shared<CreateOutcome>();
    agents::OutputHandler output =
        onMain([origin](ClaudeSessions& family, const std::string& t) { family.onClaudeOutput(origin, t); });
    agents::PacedOutputHandler pacedOutput =
        onMain([origin](ClaudeSessions& family, const std::string& t, const SendReceipt& receipt) {
            family.onClaudeOutput(origin, t, receipt);
        });
    agents::CompleteHandler complete =
        onMain([origin](ClaudeSessions& family, const std::string& t) { family.onClaudeComplete(origin, t); });
    agents::FailureHandler failure =
        onMain([origin](ClaudeSessions& family, const std::string& reason) { family.onClaudeFailure(origin, reason); });
    agents::AskUserHandler ask =
        onMain([origin](ClaudeSessions& family, const std::string& questions, const std::vector<std::string>&) {
            family.onClaudeAskUser(origin, questions);
        });
    auto start = [self, session, id, clientId, requestId = packet.id(), outcome, output = std::move(output),
                  pacedOutput = std::move(pacedOutput), complete = std::move(complete), failure = std::move(failure),
                  ask = std::move(ask)]() -> asio::awaitable<void> {
        auto starting = outcomeOf([&]() -> asio::awaitable<void> {
            auto reporting = session->setFailureHandler(failure);
            co_await std::move(reporting);
            auto pacing = session->setPacedOutputHandler(pacedOutput);
            co_await std::move(pacing);
            auto launching = session->startWithCallbacks(output, complete, ask);
            co_await std::move(launching);
        });
        auto started = co_await std::move(starting);
        const auto& error = started.failure;
        if (!error) co_return;
        // A session that never ran is no session: the phone hears why.
        self->context_.log("claudeCreate: start failed for " + id + ": " + *error);
        auto removing = self->services_.registry->removeClaudeSession(id);
        co_await std::move(removing);
        WSPacket failure(WSAction::error, WSPacket::Payload{{"message", "Failed to start Claude Code: " + *error}},
                         requestId);
        if (outcome->replied)
            self->context_.send(failure, clientId);
        else
            outcome->failure = std::move(failure);
    };
    asio::co_spawn(context_.mainExecutor(), std::move(start), asio::detached);

    context_.log("claudeCreate: session created, sending response");
    agents::PermissionRequestHandler permission =
        onMain([origin](ClaudeSessions& family, const std::string& requestId, const std::string& tool,
                        const boost::json::object& input) {
            family.onClaudePermissionRequest(origin, requestId, tool, input);
        });
    auto installing = session->setPermissionRequestHandler(std::move(permission));
    co_await std::move(installing);

    context_.send(WSPacket(WSAction::claudeCreate, WSPacket::Payload{{"sessionId", id}}, packet.id()), clientId);
    outcome->replied = true;
    if (outcome->failure) {
        context_.send(*outcome->failure, clientId);
        co_return;
    }

    if (message && !message->empty()) {
        // The prompt stays out of the debug log.
        context_.log("claudeCreate: sending initial message");
        try {
            auto waiting = sleepFor(context_.clock(), kInitialMessageDelay);
            co_await std::move(waiting);
        } catch (const std::exception& e) {
            context_.log(std::string("claudeCreate: the wait before the initial message ended early: ") + e.what());
        }
        auto finding = services_.registry->findClaudeSession(id);
        if (auto registered = co_await std::move(finding)) {
            auto sending = registered->sendMessage(*message, std::nullopt);
            co_await std::move(sending);
        }
    }
}

asio::awaitable<void> ClaudeSessions::handleClaudeMessage(WSPacket packet) {
    auto self = shared_from_this();
    auto id = packet.ownedValue("sessionId");
    auto message = packet.ownedValue("message");
    if (!id || !message) co_return;
    endedTurns_.erase(*id);
    askedUnanswered_.erase(*id);
    auto finding = services_.registry->findClaudeSession(*id);
    auto session = co_await std::move(finding);
    if (!session) co_return;
    auto sending = session->sendMessage(*message, packet.ownedValue("images"));
    co_await std::move(sending);
}

asio::awaitable<void> ClaudeSessions::handleClaudeUserResponse(WSPacket packet) {
    auto self = shared_from_this();
    auto id = packet.ownedValue("sessionId");
    auto answer = packet.ownedValue("answer");
    if (!id || !answer) co_return;
    // Answers may hold secrets: the log names the session only.
    context_.log("claudeUserResponse: answer for session " + *id);
    book_.sessionLastEvent.erase(*id);
    endedTurns_.erase(*id);
    askedUnanswered_.erase(*id);
    auto finding = services_.registry->findClaudeSession(*id);
    auto session = co_await std::move(finding);
    if (!session) co_return;
    if (auto requestId = packet.ownedValue("permissionRequestId")) {
        auto responding = session->respondToPermission(*requestId, permissionRequest::answerWord(*answer));
        co_await std::move(responding);
    } else {
        auto responding = session->respondToQuestion(*answer);
        co_await std::move(responding);
    }
}

asio::awaitable<void> ClaudeSessions::handleClaudeClose(std::string clientId, WSPacket packet) {
    auto self = shared_from_this();
    auto id = packet.ownedValue("sessionId");
    if (!id) co_return;
    book_.sessionLastEvent.erase(*id);
    endedTurns_.erase(*id);
    askedUnanswered_.erase(*id);
    auto finding = services_.registry->findClaudeSession(*id);
    if (auto session = co_await std::move(finding)) {
        auto ending = session->terminate();
        co_await std::move(ending);
        auto removing = services_.registry->removeClaudeSession(*id);
        co_await std::move(removing);
    }
    context_.send(WSPacket(WSAction::claudeClose, WSPacket::Payload{{"sessionId", *id}}, packet.id()), clientId);
}

void ClaudeSessions::onClaudeOutput(const Origin& origin, const std::string& text, SendReceipt receipt) {
    context_.sendPacedToLastActiveClient(
        WSPacket(WSAction::claudeOutput, WSPacket::Payload{{"sessionId", origin.sessionId}, {"output", text}}),
        std::move(receipt));
}

void ClaudeSessions::onClaudeFailure(const Origin& origin, const std::string&) { failed_.insert(origin.sessionId); }

void ClaudeSessions::onClaudeComplete(const Origin& origin, const std::string& result) {
    const bool failed = failed_.erase(origin.sessionId) > 0;
    if (!failed && !endedTurns_.insert(origin.sessionId).second) return;
    askedUnanswered_.erase(origin.sessionId);
    WSPacket packet(WSAction::claudeComplete, WSPacket::Payload{{"sessionId", origin.sessionId}, {"message", result}});
    book_.sessionLastEvent.insert_or_assign(origin.sessionId, packet);
    context_.sendToLastActiveClient(packet);
    auto push = services_.pushNotifications;
    const std::string title = "Bexil - " + origin.projectName;
    push->showLocalNotification(title, result);
    // A vanished agent is told as what it is, never as a completed task.
    auto notify = [push, title, project = origin.projectName, result, failed,
                   workspaceId = origin.workspaceId]() -> asio::awaitable<void> {
        auto pushing = failed ? push->sendPush(title, result, workspaceId)
                              : push->notifyTaskCompleted(project, result, workspaceId);
        co_await std::move(pushing);
    };
    asio::co_spawn(context_.mainExecutor(), std::move(notify), asio::detached);
}

void ClaudeSessions::onClaudeAskUser(const Origin& origin, const std::string& questions) {
    WSPacket packet(WSAction::claudeAskUser,
                    WSPacket::Payload{{"sessionId", origin.sessionId}, {"questions", questions}});
    book_.sessionLastEvent.insert_or_assign(origin.sessionId, packet);
    context_.sendToLastActiveClient(packet);
    if (!askedUnanswered_.insert(origin.sessionId).second) return;
    services_.pushNotifications->notifyNeedsInput(origin.projectName, questions, origin.workspaceId);
}

void ClaudeSessions::onClaudePermissionRequest(const Origin& origin, const std::string& requestId,
                                               const std::string& toolName, const boost::json::object& input) {
    auto summary = permissionRequest::permissionRequestSummary(toolName, input);
    auto questions = permissionRequest::questionList(summary, toolName);
    if (!questions) return;
    WSPacket packet(WSAction::claudeAskUser, WSPacket::Payload{{"sessionId", origin.sessionId},
                                                               {"questions", *questions},
                                                               {"permissionRequestId", requestId},
                                                               {"isPermission", "true"}});
    book_.sessionLastEvent.insert_or_assign(origin.sessionId, packet);
    context_.sendToLastActiveClient(packet);
    if (!askedUnanswered_.insert(origin.sessionId).second) return;
    services_.pushNotifications->notifyNeedsInput(origin.projectName, summary, origin.workspaceId);
}

}  // namespace bexil::orchestration
