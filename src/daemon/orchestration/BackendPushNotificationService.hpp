#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include "daemon/core/families/PushNotificationService.hpp"
#include "platform/Clock.hpp"
#include "platform/Notifier.hpp"
#include "shared/account/BackendClient.hpp"

namespace bexil::orchestration {

// Local notifications through the platform's notifier; pushes as rows of
// "push_notifications" and Live Activity updates through the function
// "update-live-activity", both for the signed-in user. Holds no state: any
// operation may run from anywhere; the immediate ones start their pushes in
// tasks of their own on `executor`.
class BackendPushNotificationService final : public PushNotificationService,
                                             public std::enable_shared_from_this<BackendPushNotificationService> {
public:
    static constexpr std::size_t kPreviewLength = 100;
    static constexpr std::chrono::seconds kDismissalDelay{60};

    // `computerName` names this computer in the attention push's title.
    static std::shared_ptr<BackendPushNotificationService> create(boost::asio::any_io_executor executor,
                                                                  BackendClient& backend, Notifier& notifier,
                                                                  Clock& clock, std::string computerName);

    void showLocalNotification(std::string title, std::string body) override;
    void notifySystemPrompt(std::string text) override;
    void notifyNeedsInput(std::string projectName, std::string question,
                          std::optional<std::string> workspaceId) override;
    boost::asio::awaitable<void> notifyTaskCompleted(std::string projectName, std::string body,
                                                     std::optional<std::string> workspaceId) override;
    boost::asio::awaitable<void> sendNeedsInputPush(std::string projectName, std::string preview,
                                                    std::optional<std::string> workspaceId) override;
    boost::asio::awaitable<void> sendAttentionPush(std::string body) override;
    boost::asio::awaitable<void> sendPush(std::string title, std::string body,
                                          std::optional<std::string> workspaceId) override;
    boost::asio::awaitable<void> updateLiveActivity(std::string workspaceId, boost::json::object state,
                                                    std::string event, std::optional<Alert> alert) override;

    // The first 100 characters of the question, "..." after them when cut.
    static std::string needsInputPreview(std::string_view question);
    // The "update-live-activity" body; absent or mistyped state values take
    // their defaults ("startedAt": `now`).
    static boost::json::object liveActivityBody(const std::string& userId, const std::string& workspaceId,
                                                const boost::json::object& state, const std::string& event,
                                                const std::optional<Alert>& alert, Timestamp now);

private:
    BackendPushNotificationService(boost::asio::any_io_executor executor, BackendClient& backend, Notifier& notifier,
                                   Clock& clock, std::string computerName);
    void spawn(boost::asio::awaitable<void> work);

    boost::asio::any_io_executor executor_;
    BackendClient& backend_;
    Notifier& notifier_;
    Clock& clock_;
    const std::string computerName_;
};

}  // namespace bexil::orchestration
