/*
 * Tests AgentTaskService through the real client, looking at three things: the list the service
 * holds, the requests the backend recorded and the rows left in its table. Most tests sign in
 * first, then seed rows behind the service's back and load them. The five-second removal of
 * finished tasks and the age limit for deletion both run on the fixture's manual clock, so no test
 * waits for real time to pass.
 */
#include "shared/account/AgentTaskService.hpp"

#include <set>

#include "shared/account/AccountFixture.hpp"

namespace bexil {
namespace {

using Status = AgentTask::TaskStatus;
using testing::AccountFixture;
using testing::runUntil;

class AgentTaskServiceTest : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        // The base class has to go first, since it creates the client used here.
        tasks = AgentTaskService::create(io.get_executor(), *client, clock);
    }

    // A row written straight into the stand-in's table.
    std::string seed(const BackendSession& session, Uuid workspace, std::string status, Timestamp updated,
                     std::string tab = "t") {
        AgentTask task;
        task.id = randomUuid();
        task.userId = session.user.id;
        task.workspaceId = workspace;
        task.tabId = tab;
        task.description = "d";
        task.createdAt = task.updatedAt = updated;
        auto row = task.toJson();
        // The status is overwritten as plain text, so a test can store one the enum does not know,
        // such as paused. The ids are written in lower case.
        row["status"] = status;
        row["id"] = uuidLower(task.id);
        row["user_id"] = uuidLower(task.userId);
        row["workspace_id"] = uuidLower(workspace);
        backend.insertRow("agent_tasks", row);
        return uuidLower(task.id);
    }

    std::shared_ptr<AgentTaskService> tasks;
};

TEST_F(AgentTaskServiceTest, CreatedTasksComeFirstAndFinishedOnesLeaveAfterFiveSeconds) {
    auto session = signedIn();
    auto workspace = randomUuid();
    // An hour older than the task created below, and with its own tab id, so the two can be told
    // apart by place and by name.
    seed(session, workspace, "running", clock.wallNow() - std::chrono::hours(1), "older");
    run(tasks->fetchActiveTasks());
    ASSERT_EQ(tasks->activeTasks().size(), 1u);
    EXPECT_FALSE(tasks->isLoading());

    auto created =
        run(tasks->createTask(workspace, "tab-2", "write docs", std::string("session-7"), std::string("claude")));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->userId, session.user.id);
    EXPECT_EQ(created->status, Status::running);
    ASSERT_EQ(tasks->activeTasks().size(), 2u);
    // The new task goes to the front without another fetch.
    EXPECT_EQ(tasks->activeTasks()[0].id, created->id);
    auto insert = requestsTo("/rest/v1/agent_tasks").back();
    // These two headers ask for the inserted row back, and as a single object instead of an array.
    EXPECT_EQ(insert.headers["prefer"], "return=representation");
    EXPECT_EQ(insert.headers["accept"], "application/vnd.pgrst.object+json");

    // Waiting changes the status and stays.
    run(tasks->updateSessionTaskStatus("session-7", Status::waiting, std::nullopt));
    EXPECT_EQ(tasks->activeTasks()[0].status, Status::waiting);
    // Without a message the key is left out of the body entirely, not sent as null.
    EXPECT_EQ(json::parse(requestsTo("/rest/v1/agent_tasks").back().body),
              (boost::json::object{{"status", "waiting"}}));

    run(tasks->updateTaskStatus(created->id, Status::completed, std::string("done")));
    EXPECT_EQ(tasks->activeTasks()[0].status, Status::completed);
    auto patch = requestsTo("/rest/v1/agent_tasks").back();
    EXPECT_EQ(patch.method, "PATCH");
    // The filter carries the id in upper case, unlike the lower-case ids that seed writes.
    EXPECT_EQ(patch.query, "id=eq." + uuidUpper(created->id));
    EXPECT_EQ(json::parse(patch.body), (boost::json::object{{"status", "completed"}, {"error_message", "done"}}));
    // Four seconds after completion the task is still listed; the fifth removes it. The older task
    // is running and stays.
    clock.advance(std::chrono::seconds(4), &io);
    EXPECT_EQ(tasks->activeTasks().size(), 2u);
    clock.advance(std::chrono::seconds(1), &io);
    // Moving the clock only makes the removal due, so the loop may still have to run before the
    // list shrinks.
    EXPECT_TRUE(runUntil(io, [&] { return tasks->activeTasks().size() == 1u; }));
    EXPECT_EQ(tasks->activeTasks()[0].tabId, "older");
}

TEST_F(AgentTaskServiceTest, UpdatesOfUnknownTasksAndSessions) {
    signedIn();
    auto id = randomUuid();
    // An update by id needs no loaded task: the request goes out and the list stays empty. An
    // update by session has to find its task in the list first, so an unknown session sends
    // nothing.
    run(tasks->updateTaskStatus(id, Status::error, std::nullopt));
    EXPECT_EQ(requestsTo("/rest/v1/agent_tasks").size(), 1u);  // sent all the same
    EXPECT_TRUE(tasks->activeTasks().empty());
    run(tasks->updateSessionTaskStatus("never-loaded", Status::completed, std::nullopt));
    EXPECT_EQ(requestsTo("/rest/v1/agent_tasks").size(), 1u);  // nothing sent
}

TEST_F(AgentTaskServiceTest, WorkspaceListIsTheFiftyNewest) {
    auto session = signedIn();
    auto workspace = randomUuid();
    auto start = clock.wallNow() - std::chrono::hours(100);
    // Rows 0 to 54 lie one minute apart. The newest fifty are 54 down to 5, so rows 0 to 4 fall
    // off the end.
    for (int i = 0; i < 55; ++i)
        seed(session, workspace, "completed", start + std::chrono::minutes(i), std::to_string(i));
    seed(session, randomUuid(), "running", start);
    auto list = run(tasks->fetchTasks(workspace));
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front().tabId, "54");
    EXPECT_EQ(list.back().tabId, "5");
}

TEST_F(AgentTaskServiceTest, AnUnknownStatusFailsTheWholeLoad) {
    auto session = signedIn();
    auto workspace = randomUuid();
    seed(session, workspace, "running", clock.wallNow());
    run(tasks->fetchActiveTasks());
    ASSERT_EQ(tasks->activeTasks().size(), 1u);
    seed(session, workspace, "paused", clock.wallNow());
    // The stand-in keeps any text; the decoding refuses it.
    run(tasks->fetchActiveTasks());
    // A failed load leaves the earlier list in place instead of emptying it.
    EXPECT_EQ(tasks->activeTasks().size(), 1u);
    // A workspace fetch has no earlier list to keep, so it answers with nothing, although one of
    // the two rows could be decoded.
    EXPECT_TRUE(run(tasks->fetchTasks(workspace)).empty());
}

TEST_F(AgentTaskServiceTest, NobodySignedInCreatesNothing) {
    // A task needs the id of its user, so without a session the call ends before a request is
    // made.
    EXPECT_FALSE(run(tasks->createTask(randomUuid(), "t", "d", std::nullopt, std::nullopt)));
    EXPECT_TRUE(requestsTo("/rest/v1/agent_tasks").empty());
    EXPECT_TRUE(tasks->activeTasks().empty());
}

TEST_F(AgentTaskServiceTest, OldFinishedTasksAreDeletedAndOpenOnesKept) {
    auto session = signedIn();
    auto workspace = randomUuid();
    auto now = clock.wallNow();
    // Eight days lies beyond the limit of seven and six days within it, a full day of distance on
    // either side.
    auto old = now - std::chrono::hours(24 * 8);
    seed(session, workspace, "completed", old, "old-done");
    seed(session, workspace, "error", old, "old-error");
    // As old as the two deleted rows, so only their status keeps these.
    seed(session, workspace, "running", old, "old-running");
    seed(session, workspace, "waiting", old, "old-waiting");
    seed(session, workspace, "completed", now - std::chrono::hours(24 * 6), "recent-done");
    run(tasks->deleteOldTasks(7));
    std::set<std::string> left;
    for (auto& r : backend.rows("agent_tasks")) left.insert(std::string(r.as_object().at("tab_id").as_string()));
    EXPECT_EQ(left, (std::set<std::string>{"old-running", "old-waiting", "recent-done"}));
    auto del = requestsTo("/rest/v1/agent_tasks").back();
    EXPECT_EQ(del.method, "DELETE");
    // The manual clock has not moved since now was taken, so the cutoff can be compared as exact
    // text.
    auto cutoff = formatInternetDateTime(AgentTaskService::calendarDaysBefore(now, 7));
    EXPECT_EQ(del.query, "status=in.(completed,error)&updated_at=lt." + cutoff);
}

}  // namespace
}  // namespace bexil
