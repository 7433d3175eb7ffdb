#include "shared/account/AgentTaskService.hpp"

#include <algorithm>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTable = "agent_tasks";

}  // namespace

std::shared_ptr<AgentTaskService> AgentTaskService::create(asio::any_io_executor mainExecutor, BackendClient& backend,
                                                           Clock& clock) {
    return std::shared_ptr<AgentTaskService>(new AgentTaskService(std::move(mainExecutor), backend, clock));
}

AgentTaskService::AgentTaskService(asio::any_io_executor mainExecutor, BackendClient& backend, Clock& clock)
    : executor_(std::move(mainExecutor)), backend_(backend), clock_(clock) {}

asio::awaitable<void> AgentTaskService::fetchActiveTasks() {
    auto self = shared_from_this();
    auto op1 = runOn(executor_, [self]() -> asio::awaitable<void> {
        publish(self->objectWillChange_, self->isLoading_, true);
        SelectQuery query;
        query.filters.push_back(Filter::in("status", {"running", "waiting"}));
        query.order.push_back({"created_at", false});
        std::optional<std::vector<AgentTask>> rows;
        try {
            rows = co_await self->backend_.selectRows<AgentTask>(kTable, std::move(query));
        } catch (const std::exception&) {
            // A failed read leaves the published list as it was.
        }
        if (rows) publish(self->objectWillChange_, self->activeTasks_, std::move(*rows));
        publish(self->objectWillChange_, self->isLoading_, false);
    });
    co_await std::move(op1);
}

asio::awaitable<std::vector<AgentTask>> AgentTaskService::fetchTasks(Uuid workspaceId) {
    auto self = shared_from_this();
    auto op2 = runOn(executor_, [self, workspaceId]() -> asio::awaitable<std::vector<AgentTask>> {
        SelectQuery query;
        query.filters.push_back(Filter::eq("workspace_id", uuidUpper(workspaceId)));
        query.order.push_back({"created_at", false});
        query.limit = kWorkspaceTaskLimit;
        std::vector<AgentTask> rows;
        try {
            rows = co_await self->backend_.selectRows<AgentTask>(kTable, std::move(query));
        } catch (const std::exception&) {
            rows.clear();
        }
        co_return rows;
    });
    co_return co_await std::move(op2);
}

asio::awaitable<std::optional<AgentTask>> AgentTaskService::createTask(Uuid workspaceId, std::string tabId,
                                                                       std::string description,
                                                                       std::optional<std::string> sessionId,
                                                                       std::optional<std::string> engineType) {
    auto self = shared_from_this();
    auto op3 = runOn(executor_,
                     [self, workspaceId, tabId = std::move(tabId), description = std::move(description),
                      sessionId = std::move(sessionId),
                      engineType = std::move(engineType)]() -> asio::awaitable<std::optional<AgentTask>> {
                         std::optional<AgentTask> stored;
                         try {
                             auto session = co_await self->backend_.session();
                             AgentTask task;
                             task.id = randomUuid();
                             task.userId = session.user.id;
                             task.workspaceId = workspaceId;
                             task.tabId = tabId;
                             task.description = description;
                             task.sessionId = sessionId;
                             task.engineType = engineType;
                             task.status = AgentTask::TaskStatus::running;
                             task.createdAt = task.updatedAt = self->clock_.wallNow();
                             WriteOptions options;
                             options.returning = Returning::representation;
                             options.single = true;
                             auto row = co_await self->backend_.insert(kTable, task.toJson(), options);
                             stored = BackendClient::decodeRow<AgentTask>(row);
                         } catch (const std::exception&) {
                             co_return std::nullopt;
                         }
                         auto tasks = self->activeTasks_;
                         tasks.insert(tasks.begin(), *stored);
                         publish(self->objectWillChange_, self->activeTasks_, std::move(tasks));
                         co_return stored;
                     });
    co_return co_await std::move(op3);
}

asio::awaitable<void> AgentTaskService::updateTaskStatus(Uuid taskId, AgentTask::TaskStatus status,
                                                         std::optional<std::string> errorMessage) {
    auto self = shared_from_this();
    auto op4 =
        runOn(executor_, [self, taskId, status, errorMessage = std::move(errorMessage)]() -> asio::awaitable<void> {
            boost::json::object change;
            change["status"] = rawValue(status);
            if (errorMessage) change["error_message"] = *errorMessage;
            std::vector<Filter> filters;
            filters.push_back(Filter::eq("id", uuidUpper(taskId)));
            try {
                co_await self->backend_.update(kTable, std::move(change), std::move(filters));
            } catch (const std::exception&) {
                co_return;
            }
            auto it = std::find_if(self->activeTasks_.begin(), self->activeTasks_.end(),
                                   [&](const AgentTask& t) { return t.id == taskId; });
            if (it == self->activeTasks_.end()) co_return;
            auto tasks = self->activeTasks_;
            tasks[static_cast<std::size_t>(it - self->activeTasks_.begin())].status = status;
            publish(self->objectWillChange_, self->activeTasks_, std::move(tasks));

            if (status == AgentTask::TaskStatus::completed || status == AgentTask::TaskStatus::error) {
                // The pending removal holds the service until it has run.
                asio::co_spawn(
                    self->executor_,
                    [self, taskId]() -> asio::awaitable<void> {
                        try {
                            co_await sleepFor(self->clock_, kFinishedLinger);
                        } catch (const boost::system::system_error&) {
                            // A cancelled linger removes the task at once.
                        }
                        auto tasks = self->activeTasks_;
                        std::erase_if(tasks, [&](const AgentTask& t) { return t.id == taskId; });
                        if (tasks.size() != self->activeTasks_.size())
                            publish(self->objectWillChange_, self->activeTasks_, std::move(tasks));
                    },
                    asio::detached);
            }
        });
    co_await std::move(op4);
}

asio::awaitable<void> AgentTaskService::updateSessionTaskStatus(std::string sessionId, AgentTask::TaskStatus status,
                                                                std::optional<std::string> errorMessage) {
    auto self = shared_from_this();
    auto op5 = runOn(executor_,
                     [self, sessionId = std::move(sessionId), status,
                      errorMessage = std::move(errorMessage)]() -> asio::awaitable<void> {
                         auto it =
                             std::find_if(self->activeTasks_.begin(), self->activeTasks_.end(),
                                          [&](const AgentTask& t) { return t.sessionId && *t.sessionId == sessionId; });
                         if (it == self->activeTasks_.end()) co_return;
                         auto id = it->id;
                         co_await self->updateTaskStatus(id, status, errorMessage);
                     });
    co_await std::move(op5);
}

Timestamp AgentTaskService::calendarDaysBefore(Timestamp now, int days) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (!localtime_r(&t, &local)) return now;
    local.tm_mday -= days;
    local.tm_isdst = -1;
    std::time_t back = std::mktime(&local);
    if (back == static_cast<std::time_t>(-1)) return now;
    // Keep the fraction of the second that to_time_t dropped.
    return std::chrono::system_clock::from_time_t(back) + (now - std::chrono::system_clock::from_time_t(t));
}

asio::awaitable<void> AgentTaskService::deleteOldTasks(int days) {
    auto self = shared_from_this();
    auto op6 = runOn(executor_, [self, days]() -> asio::awaitable<void> {
        auto cutoff = calendarDaysBefore(self->clock_.wallNow(), days);
        std::vector<Filter> filters;
        filters.push_back(Filter::in("status", {"completed", "error"}));
        filters.push_back(Filter::lt("updated_at", formatInternetDateTime(cutoff)));
        try {
            co_await self->backend_.deleteRows(kTable, std::move(filters));
        } catch (const std::exception&) {
            // Housekeeping nobody waits for: old rows stay for a later call.
        }
    });
    co_await std::move(op6);
}

}  // namespace bexil
