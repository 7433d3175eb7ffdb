#include "daemon/orchestration/LiveActivityUpdates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>

namespace bexil::orchestration {
namespace asio = boost::asio;

namespace {

double secondsSince1970(Timestamp t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

asio::awaitable<void> push(std::weak_ptr<DaemonContext> weak, AgentSessionBook& book,
                           std::shared_ptr<PushNotificationService> service, std::string sessionId,
                           std::string workspaceId, boost::json::object state, std::string event,
                           std::optional<PushNotificationService::Alert> alert) {
    if (service)
        co_await service->updateLiveActivity(std::move(workspaceId), std::move(state), event, std::move(alert));
    if (event != "end") co_return;
    // The book lives as long as the daemon.
    auto daemon = weak.lock();
    if (!daemon) co_return;
    book.lastLAPushTime.erase(sessionId);
    book.sessionStartTimes.erase(sessionId);
    book.sessionContextPercent.erase(sessionId);
    book.sessionWorkspaceId.erase(sessionId);
}

}  // namespace

LiveActivityUpdates::LiveActivityUpdates(DaemonContext& context, AgentSessionBook& book,
                                         std::shared_ptr<PushNotificationService> push)
    : context_(context), book_(book), push_(std::move(push)) {}

void LiveActivityUpdates::sendLiveActivityUpdate(const std::string& sessionId, const std::string& status,
                                                 const std::string& currentTool, const std::string& currentToolIcon,
                                                 const std::optional<std::string>& message, const std::string& event,
                                                 const std::optional<PushNotificationService::Alert>& alert) {
    auto workspace = book_.sessionWorkspaceId.find(sessionId);
    if (workspace == book_.sessionWorkspaceId.end()) return;
    auto started = book_.sessionStartTimes.find(sessionId);
    double startedAt =
        started != book_.sessionStartTimes.end() ? started->second : secondsSince1970(context_.clock().wallNow());
    auto percent = book_.sessionContextPercent.find(sessionId);
    double contextPercent = percent != book_.sessionContextPercent.end() ? percent->second : 0.0;
    auto now = context_.clock().now();

    // Tool activity only: questions, permissions and the end always go out.
    if (event == "update" && status != "waiting") {
        auto last = book_.lastLAPushTime.find(sessionId);
        auto interval = std::chrono::duration_cast<Clock::Duration>(
            std::chrono::duration<double>(AgentSessionBook::laPushThrottle));
        if (last != book_.lastLAPushTime.end() && now - last->second < interval) return;
    }
    // Written before the push starts, so an update that follows at once is
    // already throttled.
    book_.lastLAPushTime[sessionId] = now;

    boost::json::object state{{"status", status},
                              {"currentTool", currentTool},
                              {"currentToolIcon", currentToolIcon},
                              {"startedAt", startedAt},
                              {"contextPercent", contextPercent}};
    if (message) state["message"] = *message;
    asio::co_spawn(
        context_.mainExecutor(),
        push(context_.weakContext(), book_, push_, sessionId, workspace->second, std::move(state), event, alert),
        asio::detached);
}

}  // namespace bexil::orchestration
