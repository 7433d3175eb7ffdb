#include "daemon/orchestration/ClaudeSessions.hpp"

#include <boost/json.hpp>

#include "daemon/orchestration/AgentFamilyFixture.hpp"
#include "daemon/sessions/PermissionRequestSummary.hpp"

namespace bexil::orchestration {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Notice = testing::RecordingNotices::Notice;

class ClaudeSessionsTest : public testing::AgentFamilyFixture {
protected:
    void SetUp() override {
        for (auto p : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"})
            if (std::filesystem::exists(p)) GTEST_SKIP() << "a real claude is installed at " << p;
        home.makeFolder("work/shop");
        makeDaemon();
    }

    bexil::testing::FakeAgent installClaude(const std::string& scenario) {
        return home.install(".local/bin/claude", json::parse(scenario));
    }
    std::string workFolder() const { return (home.path() / "work/shop").string(); }

    // The session id of the create reply to `request`.
    std::string createdSession(const WSPacket& request) {
        waitFor(WSAction::claudeCreate);
        auto replies = received(WSAction::claudeCreate);
        EXPECT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].id(), request.id());
        return std::string(replies[0].value("sessionId").value_or(""));
    }
};

TEST_F(ClaudeSessionsTest, ASessionChatsAsksPermissionAndCloses) {
    auto fake = installClaude(R"({
      "steps": [
        {"expect": {"type": "user"}},
        {"emit": {"type": "assistant", "message": {"content": [{"type": "text", "text": "Looking."}]}}},
        {"emit": {"type": "control_request", "request_id": "R1",
                  "request": {"subtype": "can_use_tool", "tool_name": "Bash", "input": {"command": "ls -la"}}}},
        {"expect": {"type": "control_response"}},
        {"emit": {"type": "control_request", "request_id": "R2",
                  "request": {"subtype": "can_use_tool", "tool_name": "Bash", "input": {"command": "pwd"}}}},
        {"expect": {"type": "control_response"}},
        {"emit": {"type": "result", "result": "All done"}},
        {"expect": {"type": "user"}},
        {"emit": {"type": "result", "result": "Second answer"}},
        {"waitSignal": "SIGTERM"}
      ]})");
    auto create = send(WSPacket(WSAction::claudeCreate, WSPacket::Payload{{"path", workFolder()},
                                                                          {"message", "fix the tests"},
                                                                          {"workspaceId", "ws-1"},
                                                                          {"permissionMode", "safe"}}));
    auto id = createdSession(create);
    ASSERT_FALSE(id.empty());
    // The first prompt waits a second after the reply.
    EXPECT_EQ(fake.stdinLines().size(), 0u);
    harness->clock.advance(1s);
    waitFor(WSAction::claudeAskUser);
    EXPECT_EQ(fake.argv().back(), "stdio");  // safe mode asks for each tool

    auto outputs = received(WSAction::claudeOutput);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].payload(), (WSPacket::Payload{{"sessionId", id}, {"output", "Looking."}}));
    auto ask = received(WSAction::claudeAskUser).at(0);
    EXPECT_EQ(ask.value("permissionRequestId"), "R1");
    EXPECT_EQ(ask.value("isPermission"), "true");
    EXPECT_EQ(json::parse(*ask.value("questions")), json::parse(R"([{"question":"🔧 Bash\nls -la","header":"Permission",
                               "options":["Allow","Always Allow Bash","Deny"],"multiSelect":false}])"));
    EXPECT_EQ(book->sessionLastEvent.at(id).id(), ask.id());
    EXPECT_EQ(notices->notices(), (std::vector<Notice>{{"needsInput", "shop", "🔧 Bash\nls -la", "ws-1"}}));

    send(
        WSPacket(WSAction::claudeUserResponse,
                 WSPacket::Payload{{"sessionId", id}, {"answer", "Always Allow Bash"}, {"permissionRequestId", "R1"}}));
    // The answered question is no longer replayed; the session's next event
    // may already have taken its place.
    EXPECT_TRUE(!book->sessionLastEvent.contains(id) || book->sessionLastEvent.at(id).id() != ask.id());
    waitFor(WSAction::claudeComplete);
    // The second Bash request went through without asking.
    EXPECT_EQ(received(WSAction::claudeAskUser).size(), 1u);
    auto complete = received(WSAction::claudeComplete).at(0);
    EXPECT_EQ(complete.payload(), (WSPacket::Payload{{"sessionId", id}, {"message", "All done"}}));
    EXPECT_EQ(book->sessionLastEvent.at(id).id(), complete.id());
    auto lines = fake.stdinLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0]),
              json::parse(R"({"type":"user","message":{"role":"user","content":"fix the tests"}})"));
    EXPECT_EQ(json::parse(lines[1]).at("response").at("response").at("behavior"), "allow");

    send(WSPacket(WSAction::claudeMessage, WSPacket::Payload{{"sessionId", id}, {"message", "and the docs"}}));
    waitFor(WSAction::claudeComplete, 2);
    harness->pump();
    auto all = notices->notices();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1], (Notice{"local", "Bexil - shop", "All done", std::nullopt}));
    EXPECT_EQ(all[2], (Notice{"taskCompleted", "shop", "All done", "ws-1"}));

    auto close = send(WSPacket(WSAction::claudeClose, WSPacket::Payload{{"sessionId", id}}));
    waitFor(WSAction::claudeClose);
    auto closed = received(WSAction::claudeClose).at(0);
    EXPECT_EQ(closed.id(), close.id());
    EXPECT_EQ(closed.payload(), (WSPacket::Payload{{"sessionId", id}}));
    EXPECT_TRUE(fake.waitForEvent("exit"));
    EXPECT_EQ(fake.signals(), std::vector<std::string>{"SIGTERM"});
    auto left = harness->run(registry->findClaudeSession(id));
    EXPECT_EQ(left, nullptr);

    // Prompts and answers stay out of the debug log.
    const auto& log = harness->daemon->state().debugLog();
    EXPECT_NE(log.find("claudeCreate: path=" + workFolder() + ", sid=" + id + ", hasMessage=true, permissionMode=safe"),
              std::string::npos);
    for (auto secret : {"fix the tests", "and the docs", "Always Allow Bash"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A CLI that writes its result over and over ends its turn once: one
// completion, one notice; the next prompt's turn ends once again.
TEST_F(ClaudeSessionsTest, AResultWrittenTwoThousandTimesEndsItsTurnOnce) {
    std::string steps = R"({"expect": {"type": "user"}})";
    for (int i = 0; i < 2000; ++i) steps += R"(, {"emit": {"type": "result", "result": "again"}})";
    steps += R"(, {"expect": {"type": "user"}}, {"emit": {"type": "result", "result": "second"}},
               {"waitSignal": "SIGTERM"})";
    installClaude(R"({"steps": [)" + steps + "]}");
    auto create = send(
        WSPacket(WSAction::claudeCreate,
                 WSPacket::Payload{
                     {"path", workFolder()}, {"message", "go"}, {"workspaceId", "ws-1"}, {"permissionMode", "safe"}}));
    auto id = createdSession(create);
    harness->clock.advance(1s);
    waitFor(WSAction::claudeComplete);
    send(WSPacket(WSAction::claudeMessage, WSPacket::Payload{{"sessionId", id}, {"message", "and then"}}));
    harness->runUntil([&] {
        auto done = received(WSAction::claudeComplete);
        return !done.empty() && done.back().value("message") == "second";
    });
    harness->pump();
    auto completes = received(WSAction::claudeComplete);
    ASSERT_EQ(completes.size(), 2u);
    EXPECT_EQ(completes[0].value("message"), "again");
    std::size_t completedNotices = 0;
    for (auto& notice : notices->notices()) completedNotices += notice.kind == "taskCompleted";
    EXPECT_EQ(completedNotices, 2u);
}

TEST_F(ClaudeSessionsTest, RequestsWithoutTheirKeysOrSessionsAreHandledQuietly) {
    send(WSPacket(WSAction::claudeCreate, WSPacket::Payload{{"message", "hi"}}));
    send(WSPacket(WSAction::claudeMessage, WSPacket::Payload{{"sessionId", "nope"}}));
    send(WSPacket(WSAction::claudeUserResponse, WSPacket::Payload{{"sessionId", "nope"}}));
    send(WSPacket(WSAction::claudeClose));
    EXPECT_TRUE(received().empty());
    EXPECT_NE(harness->daemon->state().debugLog().find("claudeCreate: missing path"), std::string::npos);

    // An unknown session is still answered when closed, and its replay entry goes.
    book->sessionLastEvent.insert_or_assign("gone", WSPacket(WSAction::claudeComplete));
    send(WSPacket(WSAction::claudeUserResponse, WSPacket::Payload{{"sessionId", "gone"}, {"answer", "yes"}}));
    EXPECT_EQ(book->sessionLastEvent.count("gone"), 0u);
    auto close = send(WSPacket(WSAction::claudeClose, WSPacket::Payload{{"sessionId", "gone"}}));
    auto replies = received(WSAction::claudeClose);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id(), close.id());
    EXPECT_EQ(replies[0].value("sessionId"), "gone");
}

TEST_F(ClaudeSessionsTest, AStartThatFailsIsReportedAfterTheReply) {
    // No claude anywhere: the launch fails.
    auto create = send(WSPacket(WSAction::claudeCreate, WSPacket::Payload{{"path", workFolder()}, {"message", ""}}));
    waitFor(WSAction::error);
    auto packets = received();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].action(), WSAction::claudeCreate);
    EXPECT_EQ(packets[1].id(), create.id());
    EXPECT_EQ(packets[1].value("message")->rfind("Failed to start Claude Code: ", 0), 0u);
    auto id = std::string(*packets[0].value("sessionId"));
    EXPECT_EQ(harness->run(registry->findClaudeSession(id)), nullptr);
    EXPECT_TRUE(notices->notices().empty());
}

TEST_F(ClaudeSessionsTest, AnAgentThatGoesAwayIsNeverAnnouncedAsACompletedTask) {
    installClaude(R"({"steps":[
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"half"}]}}},
        {"exit":1}]})");
    send(WSPacket(WSAction::claudeCreate,
                  WSPacket::Payload{{"path", workFolder()}, {"message", "fix it"}, {"workspaceId", "ws-1"}}));
    waitFor(WSAction::claudeCreate);
    harness->clock.advance(1s);
    waitFor(WSAction::claudeComplete);
    auto id = std::string(*received(WSAction::claudeCreate).at(0).value("sessionId"));
    EXPECT_EQ(received(WSAction::claudeComplete).at(0).payload(),
              (WSPacket::Payload{{"sessionId", id}, {"message", "Session ended"}}));
    harness->runUntil([&] { return notices->notices().size() >= 2; });
    harness->pump();
    EXPECT_EQ(notices->notices(), (std::vector<Notice>{{"local", "Bexil - shop", "Session ended", std::nullopt},
                                                       {"push", "Bexil - shop", "Session ended", "ws-1"}}));
}

TEST_F(ClaudeSessionsTest, PermissionModeComesFromTheRequestElseDangerous) {
    ClaudeSessions sessions(*harness->daemon, *book, {});
    struct Case {
        std::optional<WSPacket::Payload> payload;
        PermissionMode mode;
    } cases[] = {{WSPacket::Payload{{"permissionMode", "safe"}}, PermissionMode::safe},
                 {WSPacket::Payload{{"permissionMode", "dangerous"}}, PermissionMode::dangerous},
                 {WSPacket::Payload{{"permissionMode", "Safe"}}, PermissionMode::dangerous},
                 {std::nullopt, PermissionMode::dangerous}};
    for (auto& c : cases) EXPECT_EQ(sessions.resolveClaudePermissionMode(c.payload), c.mode);
    EXPECT_EQ(ClaudeSessions::projectName("/a/b/shop"), "shop");
    EXPECT_EQ(ClaudeSessions::projectName("/a/b/"), "");
    EXPECT_EQ(ClaudeSessions::projectName("shop"), "shop");
}

TEST(PermissionRequestTest, SummaryAndAnswerWords) {
    auto input = json::parse(R"({"file_path": "/tmp/a", "command": 3, "query": "q", "_decision_reason": "edits"})");
    EXPECT_EQ(permissionRequest::permissionRequestSummary("Write", input.as_object()), "🔧 Write\n/tmp/a\nedits");
    EXPECT_EQ(permissionRequest::permissionRequestSummary("Read", json::object{{"_decision_reason", ""}}), "🔧 Read");
    for (auto [answer, word] : std::vector<std::pair<std::string, std::string>>{{"Allow", "Allow"},
                                                                                {"Always Allow Bash", "Always"},
                                                                                {"Deny", "Deny"},
                                                                                {"Always Deny", "Deny"},
                                                                                {"deny", "Allow"},
                                                                                {"", "Allow"}})
        EXPECT_EQ(permissionRequest::answerWord(answer), word) << answer;
}

}  // namespace
}  // namespace bexil::orchestration
