#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/protocol/AgentTask.hpp"
#include "shared/util/ChangePublisher.hpp"

namespace bexil {

// The rows of `agent_tasks` as the signed-in user sees them, and the open
// ones as a published list. Belongs to the main executor. No operation
// fails towards its caller: backend failures are absorbed.
class AgentTaskService : public std::enable_shared_from_this<AgentTaskService> {
public:
    static std::shared_ptr<AgentTaskService> create(boost::asio::any_io_executor mainExecutor, BackendClient& backend,
                                                    Clock& clock);

    const std::vector<AgentTask>& activeTasks() const noexcept { return activeTasks_; }
    bool isLoading() const noexcept { return isLoading_; }
    ChangePublisher& objectWillChange() noexcept { return objectWillChange_; }

    boost::asio::awaitable<void> fetchActiveTasks();
    // At most 50, newest first; empty on failure.
    boost::asio::awaitable<std::vector<AgentTask>> fetchTasks(Uuid workspaceId);
    boost::asio::awaitable<std::optional<AgentTask>> createTask(Uuid workspaceId, std::string tabId,
                                                                std::string description,
                                                                std::optional<std::string> sessionId,
                                                                std::optional<std::string> engineType);
    // An absent message leaves the stored one as it is.
    boost::asio::awaitable<void> updateTaskStatus(Uuid taskId, AgentTask::TaskStatus status,
                                                  std::optional<std::string> errorMessage);
    boost::asio::awaitable<void> updateSessionTaskStatus(std::string sessionId, AgentTask::TaskStatus status,
                                                         std::optional<std::string> errorMessage);
    // Removes finished tasks last updated more than `days` calendar days ago.
    boost::asio::awaitable<void> deleteOldTasks(int days);

    // A finished task stays in the list this long, so the change is seen.
    static constexpr std::chrono::seconds kFinishedLinger{5};
    static constexpr std::size_t kWorkspaceTaskLimit = 50;

    // `now` moved back by `days` calendar days in the local time zone (the
    // clock time stays across a daylight-saving change).
    static Timestamp calendarDaysBefore(Timestamp now, int days);

private:
    AgentTaskService(boost::asio::any_io_executor mainExecutor, BackendClient& backend, Clock& clock);

    boost::asio::any_io_executor executor_;
    BackendClient& backend_;
    Clock& clock_;
    ChangePublisher objectWillChange_;
    std::vector<AgentTask> activeTasks_;
    bool isLoading_ = false;
};

}  // namespace bexil
