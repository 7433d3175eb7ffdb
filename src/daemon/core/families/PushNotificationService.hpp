#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace bexil {

// Notices for the user: local notifications on this computer and pushes to the
// phone through the backend. No operation reports a failure to its caller.
// The agent operations notify nobody unless an implementation says
// otherwise.
class PushNotificationService {
public:
    static constexpr std::string_view kDefaultSystemPromptText = "A system prompt on your mac needs your approval.";

    using Alert = std::map<std::string, std::string>;

    virtual ~PushNotificationService() = default;

    // A local notification with the default sound, delivered at once;
    // failures are ignored.
    virtual void showLocalNotification(std::string title, std::string body) = 0;

    // Returns at once; sends a push titled "<this computer> needs attention" with the
    // text (the default text when empty) in a task of its own.
    virtual void notifySystemPrompt(std::string text) = 0;

    // Returns at once: a local notification that the session waits for the
    // user, and the push of it in a task of its own.
    virtual void notifyNeedsInput(std::string, std::string, std::optional<std::string>) {}
    // Push titled "Bexil - <project>" with the body given.
    virtual boost::asio::awaitable<void> notifyTaskCompleted(std::string, std::string, std::optional<std::string>) {
        co_return;
    }
    virtual boost::asio::awaitable<void> sendNeedsInputPush(std::string, std::string, std::optional<std::string>) {
        co_return;
    }
    virtual boost::asio::awaitable<void> sendAttentionPush(std::string) { co_return; }
    // One row of "push_notifications".
    virtual boost::asio::awaitable<void> sendPush(std::string, std::string, std::optional<std::string>) { co_return; }
    // The session's Live Activity through "update-live-activity"; `event`
    // is "update" or "end".
    virtual boost::asio::awaitable<void> updateLiveActivity(std::string, boost::json::object, std::string,
                                                            std::optional<Alert>) {
        co_return;
    }
};

// Notifies nobody.
class NullPushNotificationService final : public PushNotificationService {
public:
    void showLocalNotification(std::string, std::string) override {}
    void notifySystemPrompt(std::string) override {}
};

}  // namespace bexil
