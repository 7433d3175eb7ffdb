#include "shared/protocol/AgentTask.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "shared/util/Json.hpp"

namespace bexil {
namespace {

boost::json::object row() {
    return {
        {"id", "c0ffee00-0000-4000-8000-000000000001"},
        {"user_id", "c0ffee00-0000-4000-8000-000000000002"},
        {"workspace_id", "c0ffee00-0000-4000-8000-000000000003"},
        {"tab_id", "main"},
        {"description", "Add dark mode"},
        {"status", "waiting"},
        {"created_at", "2026-04-01T08:00:00.000"},
        {"updated_at", "2026-04-01T08:01:00.000"},
    };
}

TEST(AgentTaskTest, NullOptionalsReadAbsentAndAreNotWritten) {
    auto obj = row();
    obj["session_id"] = nullptr;
    obj["engine_type"] = "some-future-engine";
    auto task = AgentTask::fromJson(obj);
    EXPECT_FALSE(task.sessionId);
    EXPECT_EQ(task.engineType, "some-future-engine");
    EXPECT_EQ(task.status, AgentTask::TaskStatus::waiting);

    auto encoded = task.toJson();
    EXPECT_FALSE(encoded.contains("session_id"));
    EXPECT_FALSE(encoded.contains("error_message"));
    EXPECT_EQ(encoded.at("workspace_id"), "C0FFEE00-0000-4000-8000-000000000003");
    EXPECT_EQ(encoded.size(), 9u);

    task.sessionId = "s-1";
    task.errorMessage = "boom";
    task.status = AgentTask::TaskStatus::error;
    auto back = AgentTask::fromJson(json::parse(json::toText(task.toJson())));
    EXPECT_EQ(back.sessionId, "s-1");
    EXPECT_EQ(back.errorMessage, "boom");
    EXPECT_EQ(back.status, AgentTask::TaskStatus::error);
    EXPECT_EQ(back.updatedAt, task.updatedAt);
}

TEST(AgentTaskTest, StatusMustBeOneOfTheFour) {
    for (const char* s : {"running", "waiting", "completed", "error"}) {
        auto obj = row();
        obj["status"] = s;
        EXPECT_EQ(rawValue(AgentTask::fromJson(obj).status), s);
    }
    for (const char* s : {"Running", "done", "failed", ""}) {
        auto obj = row();
        obj["status"] = s;
        EXPECT_THROW(AgentTask::fromJson(obj), DecodingError) << s;
    }
    EXPECT_EQ(taskStatusFromRawValue("completed"), AgentTask::TaskStatus::completed);
    EXPECT_FALSE(taskStatusFromRawValue("COMPLETED"));
}

TEST(AgentTaskTest, RequiredTextsMayBeEmptyButNotMissing) {
    for (auto key : {"tab_id", "description"}) {
        auto obj = row();
        obj[key] = "";
        EXPECT_NO_THROW(AgentTask::fromJson(obj)) << key;
        obj.erase(key);
        EXPECT_THROW(AgentTask::fromJson(obj), DecodingError) << key;
    }
    auto obj = row();
    obj["updated_at"] = nullptr;
    EXPECT_THROW(AgentTask::fromJson(obj), DecodingError);
}

}  // namespace
}  // namespace bexil
