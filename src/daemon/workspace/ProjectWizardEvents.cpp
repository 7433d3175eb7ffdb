// The events of the wizard's build session, sent as ordinary agent-session
// packets to whichever client was active last.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/agents/ClaudeCodeSession.hpp"
#include "daemon/sessions/EnginePackets.hpp"
#include "daemon/sessions/PermissionRequestSummary.hpp"
#include "daemon/workspace/ProjectWizard.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

void ProjectWizard::onMain(std::function<asio::awaitable<void>(ProjectWizard& self)> work) {
    std::weak_ptr<ProjectWizard> weak = weak_from_this();
    asio::co_spawn(
        services_.main,
        [weak, work = std::move(work)]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            auto working = work(*self);
            co_await std::move(working);
        },
        asio::detached);
}

agents::PacedOutputHandler ProjectWizard::onWizardClaudeOutput(std::string sessionId) {
    return onWizardEngineOutput(std::move(sessionId), "claude");
}

agents::PacedOutputHandler ProjectWizard::onWizardEngineOutput(std::string sessionId, std::string engineType) {
    std::weak_ptr<ProjectWizard> weak = weak_from_this();
    // The chunk's receipt rides with its packet to the phone's socket, so
    // the build session's CLI is read only as fast as the phone takes it.
    return [weak, sessionId, engineType](const std::string& text, SendReceipt receipt) {
        auto self = weak.lock();
        if (!self) return;
        WSPacket packet(WSAction::engineOutput,
                        WSPacket::Payload{{"sessionId", sessionId}, {"output", text}, {"engineType", engineType}});
        self->onMain([packet, receipt = std::move(receipt)](ProjectWizard& wizard) mutable -> asio::awaitable<void> {
            wizard.services_.sendToLastActiveClient(packet, std::move(receipt));
            co_return;
        });
    };
}

asio::awaitable<ProjectWizard::TurnFailure> ProjectWizard::watchFailures(
    const std::shared_ptr<agents::AIEngine>& engine) {
    auto failure = std::make_shared<std::optional<std::string>>();
    auto setting = engine->setFailureHandler([failure](const std::string& reason) { *failure = reason; });
    co_await std::move(setting);
    co_return failure;
}

agents::CompleteHandler ProjectWizard::onWizardClaudeComplete(std::string sessionId, std::string projectName,
                                                              Uuid workspaceId, TurnFailure failure) {
    std::weak_ptr<ProjectWizard> weak = weak_from_this();
    return [weak, sessionId, projectName, workspaceId, failure](const std::string& text) {
        // The failure comes right before its completion, on the same actor.
        auto failed = std::exchange(*failure, std::nullopt);
        auto self = weak.lock();
        if (!self) return;
        self->onMain(
            [sessionId, projectName, workspaceId, text, failed](ProjectWizard& wizard) -> asio::awaitable<void> {
                auto& services = wizard.services_;
                WSPacket packet = orchestration::turnEndPacket(sessionId, "claude", text, failed);
                services.storeLastEvent(sessionId, packet);
                services.sendToLastActiveClient(packet, nullptr);
                std::string summary = firstCharacters(failed && text.empty() ? *failed : text, 200);
                services.showLocalNotification("Bexil - " + projectName, summary);
                // A failed turn is never announced as a finished task.
                if (!failed) services.notifyTaskCompleted(projectName, summary, workspaceId);
                if (auto task = services.sessionTask(sessionId)) {
                    auto updating = services.updateTaskStatus(
                        *task, failed ? AgentTask::TaskStatus::error : AgentTask::TaskStatus::completed);
                    co_await std::move(updating);
                }
            });
    };
}

agents::AskUserHandler ProjectWizard::onWizardClaudeAskUser(std::string sessionId, std::string projectName,
                                                            Uuid workspaceId) {
    std::weak_ptr<ProjectWizard> weak = weak_from_this();
    return [weak, sessionId, projectName, workspaceId](const std::string& questions, const std::vector<std::string>&) {
        auto self = weak.lock();
        if (!self) return;
        self->onMain([sessionId, projectName, workspaceId, questions](ProjectWizard& wizard) -> asio::awaitable<void> {
            auto& services = wizard.services_;
            WSPacket packet(
                WSAction::engineAskUser,
                WSPacket::Payload{{"sessionId", sessionId}, {"questions", questions}, {"engineType", "claude"}});
            services.storeLastEvent(sessionId, packet);
            services.sendToLastActiveClient(packet, nullptr);
            services.notifyNeedsInput(projectName, questions, workspaceId);
            if (auto task = services.sessionTask(sessionId)) {
                auto updating = services.updateTaskStatus(*task, AgentTask::TaskStatus::waiting);
                co_await std::move(updating);
            }
        });
    };
}

agents::PermissionRequestHandler ProjectWizard::onWizardClaudePermission(std::string sessionId, std::string projectName,
                                                                         std::optional<Uuid> workspaceId) {
    std::weak_ptr<ProjectWizard> weak = weak_from_this();
    return [weak, sessionId, projectName, workspaceId](const std::string& requestId, const std::string& toolName,
                                                       const boost::json::object& input) {
        auto self = weak.lock();
        if (!self) return;
        namespace permission = orchestration::permissionRequest;
        auto summary = permission::permissionRequestSummary(toolName, input);
        auto questions = permission::questionList(summary, toolName).value_or("[]");
        WSPacket packet(WSAction::engineAskUser, WSPacket::Payload{{"sessionId", sessionId},
                                                                   {"questions", questions},
                                                                   {"engineType", "claude"},
                                                                   {"permissionRequestId", requestId},
                                                                   {"isPermission", "true"}});
        self->onMain(
            [sessionId, projectName, workspaceId, packet, summary](ProjectWizard& wizard) -> asio::awaitable<void> {
                auto& services = wizard.services_;
                if (!workspaceId) {
                    // The planning exchange: nothing to replay or to mark.
                    services.sendToLastActiveClient(packet, nullptr);
                    co_return;
                }
                services.storeLastEvent(sessionId, packet);
                services.sendToLastActiveClient(packet, nullptr);
                services.notifyNeedsInput(projectName, summary, *workspaceId);
                if (auto task = services.sessionTask(sessionId)) {
                    auto updating = services.updateTaskStatus(*task, AgentTask::TaskStatus::waiting);
                    co_await std::move(updating);
                }
            });
    };
}

asio::awaitable<void> ProjectWizard::handlePermissions(const std::shared_ptr<agents::AIEngine>& engine,
                                                       agents::PermissionRequestHandler handler) {
    auto claude = std::dynamic_pointer_cast<agents::ClaudeCodeSession>(engine);
    if (!claude) co_return;
    auto setting = claude->setPermissionRequestHandler(std::move(handler));
    co_await std::move(setting);
}

agents::StatusUpdateHandler ProjectWizard::onWizardStatus(std::string sessionId) {
    std::weak_ptr<ProjectWizard> weak = weak_from_this();
    return [weak, sessionId](const std::string& model, std::int64_t inputTokens, std::int64_t outputTokens,
                             std::int64_t contextWindow) {
        auto self = weak.lock();
        if (!self) return;
        WSPacket::Payload payload{{"sessionId", sessionId},
                                  {"model", model},
                                  {"inputTokens", std::to_string(inputTokens)},
                                  {"outputTokens", std::to_string(outputTokens)}};
        if (contextWindow >= 1) payload["contextWindow"] = std::to_string(contextWindow);
        WSPacket packet(WSAction::engineStatus, std::move(payload));
        self->onMain([packet](ProjectWizard& wizard) -> asio::awaitable<void> {
            wizard.services_.sendToLastActiveClient(packet, nullptr);
            co_return;
        });
    };
}

agents::CompleteHandler ProjectWizard::onWizardEngineComplete(std::string sessionId, std::string engineType,
                                                              TurnFailure failure) {
    std::weak_ptr<ProjectWizard> weak = weak_from_this();
    return [weak, sessionId, engineType, failure](const std::string& text) {
        auto failed = std::exchange(*failure, std::nullopt);
        auto self = weak.lock();
        if (!self) return;
        self->onMain([sessionId, engineType, text, failed](ProjectWizard& wizard) -> asio::awaitable<void> {
            WSPacket packet = orchestration::turnEndPacket(sessionId, engineType, text, failed);
            wizard.services_.storeLastEvent(sessionId, packet);
            wizard.services_.sendToLastActiveClient(packet, nullptr);
            co_return;
        });
    };
}

agents::AskUserHandler ProjectWizard::onWizardEngineAskUser(std::string sessionId, std::string engineType, bool keep) {
    std::weak_ptr<ProjectWizard> weak = weak_from_this();
    return [weak, sessionId, engineType, keep](const std::string& questions, const std::vector<std::string>&) {
        auto self = weak.lock();
        if (!self) return;
        auto ask = orchestration::askUserPacket(sessionId, engineType, questions);
        self->onMain([sessionId, keep, ask = std::move(ask)](ProjectWizard& wizard) -> asio::awaitable<void> {
            auto& services = wizard.services_;
            if (ask.codexApprovalType && services.rememberCodexApprovalType)
                services.rememberCodexApprovalType(ask.codexApprovalType->first, ask.codexApprovalType->second);
            if (keep) services.storeLastEvent(sessionId, ask.packet);
            services.sendToLastActiveClient(ask.packet, nullptr);
            co_return;
        });
    };
}

}  // namespace bexil::workspace
