#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/sessions/AgentSessionBook.hpp"
#include "daemon/core/families/PushNotificationService.hpp"

namespace bexil::orchestration {

// Keeps the phone's Live Activity of each session up to date: only
// sessions with a workspace id get updates, tool activity at most once per
// throttle interval, and an "end" clears the session's bookkeeping once
// the update went out. Main actor.
class LiveActivityUpdates {
public:
    LiveActivityUpdates(DaemonContext& context, AgentSessionBook& book, std::shared_ptr<PushNotificationService> push);

    // Returns at once; the push runs in a task of its own.
    void sendLiveActivityUpdate(const std::string& sessionId, const std::string& status, const std::string& currentTool,
                                const std::string& currentToolIcon, const std::optional<std::string>& message,
                                const std::string& event, const std::optional<PushNotificationService::Alert>& alert);

    static PushNotificationService::Alert alert(std::string body) {
        return {{"title", "Bexil"}, {"body", std::move(body)}};
    }

private:
    DaemonContext& context_;
    AgentSessionBook& book_;
    std::shared_ptr<PushNotificationService> push_;
};

}  // namespace bexil::orchestration
