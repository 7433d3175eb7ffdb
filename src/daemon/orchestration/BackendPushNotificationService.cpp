#include "daemon/orchestration/BackendPushNotificationService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/agents/AgentText.hpp"
#include "shared/util/Json.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

double secondsSince1970(Timestamp t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::string textOr(const json::object& state, std::string_view key, std::string_view fallback) {
    return std::string(bexil::json::stringMember(state, key).value_or(fallback));
}

std::optional<double> numberAt(const json::object& state, std::string_view key) {
    auto* v = state.if_contains(key);
    if (!v || !(v->is_double() || v->is_int64() || v->is_uint64())) return std::nullopt;
    return v->to_number<double>();
}

}  // namespace

std::shared_ptr<BackendPushNotificationService> BackendPushNotificationService::create(asio::any_io_executor executor,
                                                                                       BackendClient& backend,
                                                                                       Notifier& notifier, Clock& clock,
                                                                                       std::string computerName) {
    return std::shared_ptr<BackendPushNotificationService>(
        new BackendPushNotificationService(std::move(executor), backend, notifier, clock, std::move(computerName)));
}

BackendPushNotificationService::BackendPushNotificationService(asio::any_io_executor executor, BackendClient& backend,
                                                               Notifier& notifier, Clock& clock,
                                                               std::string computerName)
    : executor_(std::move(executor)),
      backend_(backend),
      notifier_(notifier),
      clock_(clock),
      computerName_(computerName.empty() ? std::string("This computer") : std::move(computerName)) {}

void BackendPushNotificationService::spawn(asio::awaitable<void> work) {
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), work = std::move(work)]() mutable -> asio::awaitable<void> {
            co_await std::move(work);
        },
        asio::detached);
}

void BackendPushNotificationService::showLocalNotification(std::string title, std::string body) {
    notifier_.post({uuidUpper(randomUuid()), std::move(title), std::move(body), true});
}

std::string BackendPushNotificationService::needsInputPreview(std::string_view question) {
    auto head = agents::text::prefixCharacters(question, kPreviewLength);
    if (head.size() == question.size()) return std::string(question);
    return std::string(head) + "...";
}

void BackendPushNotificationService::notifyNeedsInput(std::string projectName, std::string question,
                                                      std::optional<std::string> workspaceId) {
    auto preview = needsInputPreview(question);
    showLocalNotification("Bexil - " + projectName + " needs input", preview);
    spawn(sendNeedsInputPush(std::move(projectName), std::move(preview), std::move(workspaceId)));
}

void BackendPushNotificationService::notifySystemPrompt(std::string text) {
    if (text.empty()) text = std::string(kDefaultSystemPromptText);
    spawn(sendAttentionPush(std::move(text)));
}

asio::awaitable<void> BackendPushNotificationService::sendNeedsInputPush(std::string projectName, std::string preview,
                                                                         std::optional<std::string> workspaceId) {
    auto push = sendPush("Bexil - " + projectName, "Agent needs your input: " + preview, std::move(workspaceId));
    co_await std::move(push);
}

asio::awaitable<void> BackendPushNotificationService::notifyTaskCompleted(std::string projectName, std::string body,
                                                                          std::optional<std::string> workspaceId) {
    auto push = sendPush("Bexil - " + projectName, std::move(body), std::move(workspaceId));
    co_await std::move(push);
}

asio::awaitable<void> BackendPushNotificationService::sendAttentionPush(std::string body) {
    auto push = sendPush(computerName_ + " needs attention", std::move(body), std::nullopt);
    co_await std::move(push);
}

asio::awaitable<void> BackendPushNotificationService::sendPush(std::string title, std::string body,
                                                               std::optional<std::string> workspaceId) {
    json::object row{{"title", title}, {"body", body}};
    if (workspaceId) row["workspace_id"] = *workspaceId;
    try {
        auto insert = backend_.insert("push_notifications", json::value(std::move(row)));
        co_await std::move(insert);
    } catch (const std::exception&) {
        // Pushes are best effort: a failure is dropped without a word.
    }
}

json::object BackendPushNotificationService::liveActivityBody(const std::string& userId, const std::string& workspaceId,
                                                              const json::object& state, const std::string& event,
                                                              const std::optional<Alert>& alert, Timestamp now) {
    json::object content;
    content["status"] = textOr(state, "status", "running");
    content["currentTool"] = textOr(state, "currentTool", "Working");
    content["currentToolIcon"] = textOr(state, "currentToolIcon", "wrench");
    content["startedAt"] = numberAt(state, "startedAt").value_or(secondsSince1970(now));
    content["contextPercent"] = numberAt(state, "contextPercent").value_or(0.0);
    if (auto* message = state.if_contains("message"); message && message->is_string()) content["message"] = *message;

    json::object body;
    body["user_id"] = userId;
    body["workspace_id"] = workspaceId;
    body["content_state"] = std::move(content);
    body["event"] = event;
    if (alert) {
        json::object a;
        for (auto& [key, value] : *alert) a[key] = value;
        body["alert"] = std::move(a);
    }
    if (event == "end") {
        auto whole = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        body["dismissal_date"] = std::int64_t(whole + kDismissalDelay.count());
    }
    return body;
}

asio::awaitable<void> BackendPushNotificationService::updateLiveActivity(std::string workspaceId, json::object state,
                                                                         std::string event,
                                                                         std::optional<Alert> alert) {
    std::string userId;
    try {
        auto read = backend_.session();
        userId = uuidUpper((co_await std::move(read)).user.id);
    } catch (const std::exception&) {
        co_return;
    }
    auto body = liveActivityBody(userId, workspaceId, state, event, alert, clock_.wallNow());
    try {
        auto call = backend_.invokeFunction("update-live-activity", json::value(std::move(body)));
        co_await std::move(call);
    } catch (const std::exception&) {
        // Live Activity updates are best effort; no caller hears of a failure.
    }
}

}  // namespace bexil::orchestration
