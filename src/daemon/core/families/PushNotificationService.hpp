#pragma once

#include <string>
#include <string_view>

namespace bexil::orchestration {

// Notices for the user: local notifications on the Mac and pushes to the
// phone through the backend.
class PushNotificationService {
public:
    static constexpr std::string_view kDefaultSystemPromptText = "A system prompt on your mac needs your approval.";

    virtual ~PushNotificationService() = default;

    // A local notification with the default sound, delivered at once;
    // failures are ignored.
    virtual void showLocalNotification(std::string title, std::string body) = 0;

    // Returns at once; sends a push titled "Mac needs attention" with the
    // text (the default text when empty) in a task of its own.
    virtual void notifySystemPrompt(std::string text) = 0;
};

// Notifies nobody.
class NullPushNotificationService final : public PushNotificationService {
public:
    void showLocalNotification(std::string, std::string) override {}
    void notifySystemPrompt(std::string) override {}
};

}  // namespace bexil::orchestration
