/*
 * Runs a Claude CLI session against a scripted fake process and checks both directions of its
 * line-based JSON protocol. The fixture points a session at a fake home, and its handlers append
 * what the session reports to vectors that the tests compare. Process tests install a fake, create
 * the session, start it, and then drive the shared io_context until a vector reaches the expected
 * state. What the session wrote is read back from the fake's record. The event tests start no
 * process and hand lines straight to the parser.
 */
#include "daemon/agents/ClaudeCodeSession.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/fake-agents/EventLoop.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"

namespace bexil::agents {
namespace {

namespace json = boost::json;
using testing::awaitOn;
using testing::FakeAgent;
using testing::FakeAgentHome;
using testing::runUntil;

struct Status {
    std::string model;
    std::int64_t input, output, window;
    bool operator==(const Status&) const = default;
};

struct Permission {
    std::string requestId, tool;
    json::object input;
};

class ClaudeCodeSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A claude in one of these fixed folders could be found in place of the fake, or where a
        // test expects none, so such a machine skips the test. ClaudeEventTest inherits the check.
        for (auto p : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"})
            if (std::filesystem::exists(p)) GTEST_SKIP() << "a real claude is installed at " << p;
    }

    // Builds a session but does not start it, so a test can add further handlers or feed lines
    // first. The default workspace starts with ~, which the session resolves to the fake home: the
    // launched process runs in home/project. A host passed in replaces hostEnv for this session.
    std::shared_ptr<ClaudeCodeSession> make(PermissionMode mode = PermissionMode::dangerous,
                                            std::optional<std::string> aiContext = std::nullopt,
                                            std::string workspace = "~/project", HostEnvironment* host = nullptr) {
        home.makeFolder("project");
        auto session = ClaudeCodeSession::create(
            "SESSION-1", workspace, aiContext, mode,
            ClaudeCodeSession::Dependencies{io.get_executor(), launcher, host ? *host : hostEnv});
        awaitOn(io, session->setCallbacks([this](const std::string& t) { outputs.push_back(t); },
                                          [this](const std::string& t) { completions.push_back(t); }));
        awaitOn(io, session->setAskUserHandler([this](const std::string& q, const std::vector<std::string>& extra) {
            EXPECT_TRUE(extra.empty());
            questions.push_back(json::parse(q));
        }));
        awaitOn(io, session->setStatusUpdateHandler(
                        [this](const std::string& m, std::int64_t i, std::int64_t o, std::int64_t w) {
                            statuses.push_back({m, i, o, w});
                        }));
        awaitOn(io, session->setPermissionRequestHandler(
                        [this](const std::string& r, const std::string& t, const json::object& in) {
                            permissions.push_back({r, t, in});
                        }));
        awaitOn(io, session->setSessionIdHandler([this](const std::string& s) { sessionIds.push_back(s); }));
        return session;
    }

    FakeAgent installClaude(const std::string& scenario) {
        return home.install(".local/bin/claude", json::parse(scenario));
    }

    // Compares the entire last completion, so it holds for a plain end but not for one that
    // carries a reason, such as "Session ended: first line...".
    bool ended() const { return !completions.empty() && completions.back() == kSessionEnded; }

    static std::vector<json::value> parsedLines(const FakeAgent& fake) {
        std::vector<json::value> out;
        for (auto& l : fake.stdinLines()) out.push_back(json::parse(l));
        return out;
    }

    // Members are built in this order and destroyed in reverse. home has to come before hostEnv,
    // whose initialiser calls it, and io outlives the other members.
    boost::asio::io_context io;
    FakeAgentHome home;
    HostEnvironment hostEnv = home.environment({{"CLAUDECODE", "1"}, {"CLAUDE_CODE", "x"}, {"KEEP_ME", "yes"}});
    PosixProcessLauncher launcher;
    std::vector<std::string> outputs, completions, sessionIds;
    std::vector<json::value> questions;
    std::vector<Status> statuses;
    std::vector<Permission> permissions;
};

TEST_F(ClaudeCodeSessionTest, CommandLineAndEnvironmentPerPermissionMode) {
    struct Case {
        PermissionMode mode;
        std::optional<std::string> context;
        std::vector<std::string> tail;
    };
    // An empty context string adds no option, just like none at all. The last case holds quotes, a
    // semicolon and $HOME to show that the text arrives as one argument with nothing split or
    // expanded.
    std::vector<Case> cases{
        {PermissionMode::dangerous, std::nullopt, {"--dangerously-skip-permissions"}},
        {PermissionMode::safe, std::string(), {"--permission-prompt-tool", "stdio"}},
        {PermissionMode::safe,
         std::string("Be brief; say \"$HOME\""),
         {"--permission-prompt-tool", "stdio", "--system-prompt", "Be brief; say \"$HOME\""}},
    };
    auto fake = installClaude(R"({"exit":0})");
    for (auto& c : cases) {
        // Without this, the end of the previous case's session would still be the last completion,
        // and ended() would hold before the new process had run.
        completions.clear();
        outputs.clear();
        auto session = make(c.mode, c.context);
        awaitOn(io, session->start());
        ASSERT_TRUE(runUntil(io, [&] { return ended(); }));
        std::vector<std::string> expected{fake.path().string(), "-p",          "--input-format", "stream-json",
                                          "--output-format",    "stream-json", "--verbose"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(fake.argv(), expected);
        EXPECT_EQ(fake.workingDirectory(), (home.path() / "project").string());
        auto env = fake.environment();
        // Both variables are set in hostEnv, so a count of zero means the session removed them,
        // while KEEP_ME shows that other variables are passed on.
        EXPECT_EQ(env.count("CLAUDECODE"), 0u);
        EXPECT_EQ(env.count("CLAUDE_CODE"), 0u);
        EXPECT_EQ(env["TERM"], "dumb");
        EXPECT_EQ(env["KEEP_ME"], "yes");
        // Launched as every agent CLI is: its own folder first, the
        // daemon's PATH last.
        EXPECT_TRUE(env["PATH"].starts_with(fake.path().parent_path().string() + ":")) << env["PATH"];
        EXPECT_TRUE(env["PATH"].ends_with(":/usr/bin:/bin")) << env["PATH"];
        EXPECT_EQ(env["HOME"], home.path().string());
        EXPECT_EQ(env["NO_COLOR"], "1");
        ASSERT_FALSE(outputs.empty());
        EXPECT_EQ(outputs.front().back(), '\n');  // the greeting line comes first
        EXPECT_EQ(completions, std::vector<std::string>{"Session ended"});
    }
}

TEST_F(ClaudeCodeSessionTest, SandboxedHomeMapsBackToTheRealOne) {
    auto fake = installClaude(R"({"exit":0})");
    // The home directory now points into a container folder below the real home, while the CLI is
    // installed in the real one. The session must cut the container part off, both to find the CLI
    // and to set HOME. The workspace is absolute here, so the test does not depend on how ~ is
    // resolved.
    HostEnvironment sandboxed = hostEnv;
    sandboxed.homeDirectory = home.path().string() + "/Library/Containers/com.bexil.macos/Data";
    auto session = make(PermissionMode::dangerous, std::nullopt, (home.path() / "project").string(), &sandboxed);
    EXPECT_EQ(session->findClaudeCLI(), fake.path().string());
    awaitOn(io, session->start());
    ASSERT_TRUE(runUntil(io, [&] { return ended(); }));
    EXPECT_EQ(fake.environment()["HOME"], home.path().string());
}

TEST_F(ClaudeCodeSessionTest, ConversationWithQuestionsAndPermissionsRoundTrips) {
    auto fake = installClaude(R"({
      "steps": [
        {"expect": {"type": "user"}},
        {"emit": {"type": "system", "subtype": "init", "session_id": "cli-1"}},
        {"emit": {"type": "assistant", "message": {"model": "claude-x", "usage": {"input_tokens": 10,
                  "cache_read_input_tokens": 90, "cache_creation_input_tokens": 1000, "output_tokens": 5},
                  "content": [{"type": "text", "text": "Looking."},
                              {"type": "tool_use", "name": "Bash", "input": {"command": "ls"}}]}}},
        {"emit": {"type": "result", "result": "Done", "session_id": "cli-2"}},
        {"expect": {"type": "user"}},
        {"emit": {"type": "assistant", "message": {"content": [{"type": "tool_use", "name": "AskUserQuestion",
                  "input": {"questions": [{"question": "Token?", "header": "Auth",
                  "options": [{"label": "Paste"}, {"nolabel": 1}, {"label": "Skip"}]}]}}]}}},
        {"emit": {"type": "result", "result": "Waiting"}},
        {"expect": {"type": "user"}},
        {"emit": {"type": "control_request", "request_id": "R1",
                  "request": {"subtype": "can_use_tool", "tool_name": "Write",
                              "input": {"file_path": "/tmp/a"}, "decision_reason": "edits"}}},
        {"expect": {"type": "control_response"}},
        {"emit": {"type": "control_request", "request_id": "R2",
                  "request": {"tool_name": "Write", "input": {"file_path": "/tmp/b"}}}},
        {"expect": {"type": "control_response"}},
        {"emit": {"type": "control_request", "request_id": "R3",
                  "request": {"tool_name": "Bash", "input": {"command": "rm -rf /"}}}},
        {"expect": {"type": "control_response"}},
        {"waitEof": true}
      ]})");
    auto session = make(PermissionMode::safe);
    awaitOn(io, session->start());
    awaitOn(io, session->sendMessage("first"));
    ASSERT_TRUE(runUntil(io, [&] { return !completions.empty(); }));
    // cli-2 comes in a result and is not reported to the handler, yet later prompts carry it as
    // session_id. The first prompt has none, because the fake emits its init after reading that
    // prompt.
    EXPECT_EQ(sessionIds, std::vector<std::string>{"cli-1"});
    // Input is 10 + 90 = 100: tokens read from the cache count, the 1000 spent on creating it do
    // not. The window is 0 because no event has named one yet.
    EXPECT_EQ(statuses, (std::vector<Status>{{"claude-x", 100, 5, 0}}));
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[1], "Looking.");
    EXPECT_EQ(outputs[2], "\n🔧 Bash: ls\n");
    EXPECT_EQ(completions, std::vector<std::string>{"Done"});

    awaitOn(io, session->sendMessage("second"));
    ASSERT_TRUE(runUntil(io, [&] { return !questions.empty(); }));
    // The option without a label is dropped, the labels become plain strings, and the missing
    // multiSelect is filled in as false.
    EXPECT_EQ(questions[0], json::parse(R"([{"question":"Token?","header":"Auth","options":["Paste","Skip"],
                                             "multiSelect":false}])"));
    awaitOn(io, session->respondToQuestion("hunter2-secret"));
    ASSERT_TRUE(runUntil(io, [&] { return !permissions.empty(); }));
    EXPECT_EQ(completions.size(), 1u);  // the question's turn reports no result
    EXPECT_EQ(permissions[0].requestId, "R1");
    EXPECT_EQ(permissions[0].tool, "Write");
    // The two underscored keys are added for the handler. The reply to R1 checked below has just
    // file_path in updatedInput, so they must not go back to the CLI.
    EXPECT_EQ(permissions[0].input,
              json::parse(R"({"file_path":"/tmp/a","_decision_reason":"edits","_tool_name":"Write"})").as_object());

    // The option text names a tool, and the allowance covers that tool: the next Write, R2, is
    // answered by the session itself, while Bash in R3 still asks.
    awaitOn(io, session->respondToPermission("R1", "Always Allow Write"));
    ASSERT_TRUE(runUntil(io, [&] { return permissions.size() == 2; }));
    EXPECT_EQ(permissions[1].requestId, "R3");  // R2 went through without asking
    awaitOn(io, session->respondToPermission("R3", "Deny"));
    ASSERT_TRUE(fake.waitFor([](const FakeAgent& f) { return f.stdinLines().size() == 6; }));

    auto lines = parsedLines(fake);
    EXPECT_EQ(lines[0], json::parse(R"({"type":"user","message":{"role":"user","content":"first"}})"));
    EXPECT_EQ(lines[1],
              json::parse(R"({"type":"user","message":{"role":"user","content":"second"},"session_id":"cli-2"})"));
    // The turn ended without asking for the question's permission: the
    // answer goes as a prompt the CLI reads.
    EXPECT_EQ(
        lines[2],
        json::parse(R"({"type":"user","message":{"role":"user","content":"hunter2-secret"},"session_id":"cli-2"})"));
    EXPECT_EQ(lines[3], json::parse(R"({"type":"control_response","response":{"subtype":"success","request_id":"R1",
        "response":{"behavior":"allow","updatedInput":{"file_path":"/tmp/a"}}}})"));
    EXPECT_EQ(lines[4], json::parse(R"({"type":"control_response","response":{"subtype":"success","request_id":"R2",
        "response":{"behavior":"allow","updatedInput":{"file_path":"/tmp/b"}}}})"));
    EXPECT_EQ(lines[5], json::parse(R"({"type":"control_response","response":{"subtype":"success","request_id":"R3",
        "response":{"behavior":"deny","message":"User denied this action"}}})"));

    awaitOn(io, session->terminate());
    ASSERT_TRUE(runUntil(io, [&] { return ended(); }));
    EXPECT_EQ(completions, (std::vector<std::string>{"Done", "Session ended"}));
    // The secret answer went to the CLI's input and nowhere else.
    for (auto& arg : fake.argv()) EXPECT_EQ(arg.find("hunter2"), std::string::npos);
    for (auto& [k, v] : fake.environment()) EXPECT_EQ(v.find("hunter2"), std::string::npos) << k;
    for (auto& o : outputs) EXPECT_EQ(o.find("hunter2"), std::string::npos);
}

// The CLI waits for the question's answer as the answers of the question's
// own permission request; the user is not asked that permission. An answer
// that comes before the request waits for it.
TEST_F(ClaudeCodeSessionTest, AQuestionIsAnsweredThroughItsOwnPermissionRequest) {
    const std::string questionsJson =
        R"([{"question":"Colour?","header":"C","multiSelect":false,"options":[{"label":"Red"},{"label":"Blue"}]},
            {"question":"Size?","header":"S","multiSelect":true,"options":[{"label":"S"},{"label":"L"}]}])";
    // Builds one question turn: the tool_use, a pause, the matching permission request, then the
    // reply text and result once the response is in. The pause also names the request, so ask(0)
    // gives Q0 and ask(2) gives Q2.
    auto ask = [&](double before) {
        return R"({"emit": {"type": "assistant", "message": {"content": [{"type": "tool_use",
                  "name": "AskUserQuestion", "input": {"questions": )" +
               questionsJson + R"(}}]}}}, {"sleep": )" + std::to_string(before) +
               R"(}, {"emit": {"type": "control_request", "request_id": "Q)" + std::to_string(int(before)) +
               R"(", "request": {"subtype": "can_use_tool", "tool_name": "AskUserQuestion",
                  "input": {"questions": )" +
               questionsJson + R"(}}}}, {"expect": {"type": "control_response"}},
                  {"emit": {"type": "assistant", "message": {"content": [{"type": "text", "text": "Thanks"}]}}},
                  {"emit": {"type": "result", "result": "Thanks"}})";
    };
    auto fake = installClaude(R"({"steps": [{"expect": {"type": "user"}},
        {"emit": {"type": "system", "subtype": "init", "session_id": "cli-1"}}, )" +
                              ask(0) + R"(, {"expect": {"type": "user"}}, )" + ask(2) + R"(, {"waitEof": true}]})");
    auto session = make(PermissionMode::safe);
    awaitOn(io, session->start());
    for (int turn = 0; turn < 2; ++turn) {
        awaitOn(io, session->sendMessage("pick"));
        ASSERT_TRUE(runUntil(io, [&] { return questions.size() == static_cast<std::size_t>(turn + 1); }));
        // The answer is sent as soon as the question is shown. In the first turn the request
        // follows directly; in the second the pause of 2 leaves the answer waiting in the session
        // until Q2 comes.
        awaitOn(io, session->respondToQuestion("Red"));
        ASSERT_TRUE(runUntil(io, [&] { return completions.size() == static_cast<std::size_t>(turn + 1); }));
        EXPECT_EQ(completions.back(), "Thanks");
    }
    EXPECT_TRUE(permissions.empty());
    auto lines = parsedLines(fake);
    ASSERT_EQ(lines.size(), 4u);
    for (auto [index, request] : {std::pair{1, "Q0"}, std::pair{3, "Q2"}}) {
        json::object input{{"questions", json::parse(questionsJson)},
                           {"answers", json::object{{"Colour?", "Red"}, {"Size?", "Red"}}}};
        EXPECT_EQ(
            lines[index],
            (json::object{{"type", "control_response"},
                          {"response",
                           json::object{{"subtype", "success"},
                                        {"request_id", request},
                                        {"response", json::object{{"behavior", "allow"}, {"updatedInput", input}}}}}}));
    }
    awaitOn(io, session->terminate());
}

TEST_F(ClaudeCodeSessionTest, InterruptSendsSigintAndTerminateSigtermAndNothingAfter) {
    auto fake = installClaude(R"({
      "signals": {"SIGINT": {"emit": [{"type": "result", "result": "Interrupted"}], "exit": null}},
      "stay": true})");
    auto session = make();
    awaitOn(io, session->start());
    // Signalling before the fake has recorded its start could hit a process that is not yet ready
    // to handle SIGINT, and the scripted result would not come.
    ASSERT_TRUE(fake.waitForEvent("start"));
    awaitOn(io, session->interrupt());
    ASSERT_TRUE(runUntil(io, [&] { return !completions.empty(); }));
    // An interrupt ends the turn, not the session: the CLI lives on and its result arrives as an
    // ordinary completion.
    EXPECT_EQ(completions, std::vector<std::string>{"Interrupted"});
    awaitOn(io, session->terminate());
    ASSERT_TRUE(runUntil(io, [&] { return ended(); }));
    awaitOn(io, session->interrupt());
    awaitOn(io, session->sendMessage("after the end"));
    EXPECT_EQ(fake.signals(), (std::vector<std::string>{"SIGINT", "SIGTERM"}));
    EXPECT_TRUE(fake.stdinLines().empty());
    // A process ended by a signal is recorded as 128 plus the signal number, here 128 + 15 = 143
    // for SIGTERM.
    EXPECT_EQ(fake.events("exit").at(0).at("code").as_int64(), 128 + 15);
}

// The pauses split the first result twice, inside the key "result" and between the two bytes of
// one character, so bytes must be joined up to a newline before they are decoded. The blank line,
// the non-JSON line and the bare array cause no completion. The last line has no newline and is
// handled when the output ends, before the session end is reported.
TEST_F(ClaudeCodeSessionTest, LinesSplitAcrossWritesAndATailWithoutNewlineAreHandledWhole) {
    // "é" is c3 a9: the read boundary falls inside it.
    auto fake = installClaude(R"({"steps": [
        {"emit": {"$text": "{\"type\":\"result\",\"res", "$raw": true}}, {"sleep": 0.05},
        {"emit": {"$text": "ult\":\"caf", "$raw": true}}, {"emit": {"$hex": "c3", "$raw": true}}, {"sleep": 0.05},
        {"emit": {"$hex": "a9", "$raw": true}}, {"emit": {"$text": "\"}\r\n  \n not json\n[1,2]\n"}},
        {"emit": {"$text": "{\"type\":\"result\",\"result\":\"tail\"}", "$raw": true}}
      ]})");
    auto session = make();
    awaitOn(io, session->start());
    ASSERT_TRUE(runUntil(io, [&] { return ended(); }));
    EXPECT_EQ(completions, (std::vector<std::string>{"café", "tail", "Session ended"}));
}

TEST_F(ClaudeCodeSessionTest, ImagesBecomeBlocksOnlyForANonEmptyArrayOfStrings) {
    auto fake = installClaude(R"({"steps":[{"waitEof":true}]})");
    auto session = make();
    awaitOn(io, session->start());
    // A list that cannot be used costs the images but not the text. An empty array, text that is
    // not JSON and an array holding a non-string each fall back to a plain string as content.
    awaitOn(io, session->sendMessage("plain", std::string("[]")));
    awaitOn(io, session->sendMessage("", std::string(R"(["AAA","BBB"])")));
    awaitOn(io, session->sendMessage("look", std::string(R"(["CCC"])")));
    awaitOn(io, session->sendMessage("bad", std::string("not json")));
    awaitOn(io, session->sendMessage("mixed", std::string(R"(["x",1])")));
    ASSERT_TRUE(fake.waitFor([](const FakeAgent& f) { return f.stdinLines().size() == 5; }));
    awaitOn(io, session->terminate());
    auto content = [&](std::size_t i) { return parsedLines(fake).at(i).at("message").at("content"); };
    EXPECT_EQ(content(0), json::value("plain"));
    auto image = [](const char* data) {
        return json::object{{"type", "image"},
                            {"source", json::object{{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", data}}}};
    };
    // Images come before the text, and an empty message adds no text block, so two images give
    // exactly two blocks.
    EXPECT_EQ(content(1), (json::array{image("AAA"), image("BBB")}));
    EXPECT_EQ(content(2), (json::array{image("CCC"), json::object{{"type", "text"}, {"text", "look"}}}));
    EXPECT_EQ(content(3), json::value("bad"));
    EXPECT_EQ(content(4), json::value("mixed"));
}

TEST_F(ClaudeCodeSessionTest, LaunchFailureThrowsAndLeavesTheSessionStopped) {
    auto session = make();
    EXPECT_EQ(session->findClaudeCLI(), std::nullopt);
    // The reason names no folder of another system.
    try {
        awaitOn(io, session->start());
        ADD_FAILURE() << "the start did not fail";
    } catch (const LaunchError& e) {
        EXPECT_EQ(std::string(e.what()).find("/opt/homebrew"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not installed"), std::string::npos) << e.what();
    }
    awaitOn(io, session->sendMessage("dropped"));
    awaitOn(io, session->respondToPermission("R", "Allow"));
    awaitOn(io, session->interrupt());
    // A failed start reports by the exception alone: there is no greeting and no session end, and
    // the three calls made afterwards do nothing visible.
    EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(completions.empty());
}

// The event rules, fed to the parser directly.
class ClaudeEventTest : public ClaudeCodeSessionTest {
protected:
    // Calls the parser with no process behind it. The handlers have run by the time this returns,
    // so tests assert right after it without driving io.
    void feed(std::shared_ptr<ClaudeCodeSession>& s, std::initializer_list<std::string_view> lines) {
        for (auto l : lines) s->handleLine(l);
    }
};

TEST_F(ClaudeEventTest, TokenUsageRules) {
    auto s = make();
    // Five events give four statuses, as the first has no model and none is known yet. The second
    // takes the first modelUsage entry, strips the [1m] suffix and counts 3 + 7 = 10. The third
    // counts 1 + 2 = 3 and ignores cache creation. The name [only] has nothing before its bracket,
    // so "small" stays. A fraction or a string in place of a whole number reads as 0. The window
    // is kept from the second event on.
    feed(s, {R"({"type":"assistant","message":{"usage":{"input_tokens":4}}})",
             R"({"type":"result","modelUsage":{"small[1m]":{"inputTokens":3,"cacheReadInputTokens":7,
                 "outputTokens":2,"contextWindow":1000000},"other":{"inputTokens":3}}})",
             R"({"type":"result","usage":{"input_tokens":1,"cache_read_input_tokens":2,"output_tokens":3,
                 "cache_creation_input_tokens":50}})",
             R"({"type":"result","modelUsage":{"[only]":{"inputTokens":9,"outputTokens":1.5}}})",
             R"({"type":"assistant","message":{"model":"m2","usage":{"input_tokens":"7","output_tokens":8}}})"});
    EXPECT_EQ(
        statuses,
        (std::vector<Status>{
            {"small", 10, 2, 1000000}, {"small", 3, 3, 1000000}, {"small", 9, 0, 1000000}, {"m2", 0, 8, 1000000}}));
}

TEST_F(ClaudeEventTest, ResultTextGoesToOutputOnlyWhenTheTurnShowedNone) {
    auto s = make();
    // "A" is not printed since "shown" already was, but it still completes. A tool line does not
    // count as text, so "B" is printed. A result without text completes as "Task completed". The
    // question's turn drops "hidden" from outputs and completions alike, while the AskUserQuestion
    // without input asks nothing, so "C" is printed as usual.
    feed(
        s,
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"shown"}]}})",
         R"({"type":"result","result":"A"})",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/f"}}]}})",
         R"({"type":"result","result":"B"})", R"({"type":"result"})",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion","input":{}}]}})",
         R"({"type":"result","result":"hidden"})",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion"}]}})",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Grep","input":{"query":"q"}},
                 {"type":"tool_use","name":"Odd","input":{"x":1}},{"type":"tool_use","name":"NoInput"},
                 {"type":"tool_use","input":{}},"junk",{"type":"text","text":7}]}})",
         R"({"type":"result","result":"C"})",
         R"({"type":"control_request","request_id":"R","request":{"tool_name":"T"}})",
         R"({"type":"system","subtype":"other","session_id":"z"})", "[]", "not json", R"({"type":5})"});
    // A tool line starts with a newline when the output before it did not end in one: it does
    // after "shown", but not after "B". Odd has no recognised input key, so its name stands in for
    // the detail. Entries without a name or an input are skipped.
    EXPECT_EQ(outputs,
              (std::vector<std::string>{"shown", "\n🔧 Read: /f\n", "B\n", "🔧 Grep: q\n", "🔧 Odd: Odd\n", "C\n"}));
    EXPECT_EQ(completions, (std::vector<std::string>{"A", "B", "Task completed", "C"}));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], json::parse(R"([{"question":"Question from Claude","header":"","options":[],
                                             "multiSelect":false}])"));
    EXPECT_TRUE(permissions.empty());
    EXPECT_TRUE(sessionIds.empty());
}

TEST_F(ClaudeEventTest, AnErrorResultIsAFailureShownOnceAndKeepsTheLastRealModel) {
    auto s = make();
    std::vector<std::string> failures;
    awaitOn(io, s->setFailureHandler([&](const std::string& r) { failures.push_back(r); }));
    // The text of the synthetic message is held back, and its result goes to the failure handler
    // and the completions but not to the outputs. An error result without text joins its errors
    // list with newlines, so "one" and "two" become one reason.
    feed(
        s,
        {R"({"type":"assistant","message":{"model":"m1","content":[{"type":"text","text":"Working"}]}})",
         R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":500,
                 "error_status":500,"error":"server_error"})",
         R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"API Error: 500"}]}})",
         R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 500",
                 "modelUsage":{"<synthetic>":{"inputTokens":0,"outputTokens":0}}})",
         R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["one","two"]})"});
    EXPECT_EQ(outputs, (std::vector<std::string>{
                           "Working", "\n⚠️ The model API failed (HTTP 500 server_error), retrying 1/10...\n"}));
    EXPECT_EQ(failures, (std::vector<std::string>{"API Error: 500", "one\ntwo"}));
    EXPECT_EQ(completions, failures);
    // The loop below would pass on an empty vector, so at least one status has to be there.
    ASSERT_FALSE(statuses.empty());
    for (auto& status : statuses) EXPECT_EQ(status.model, "m1");
}

TEST_F(ClaudeCodeSessionTest, ACliThatEndsOnItsOwnSaysWhyAndLaterPromptsAreAnswered) {
    auto fake = installClaude(
        R"({"steps":[{"emit":{"$text":"first line\nError: cannot run as root","$stream":"stderr"}},{"exit":1}]})");
    auto session = make(PermissionMode::safe);
    std::vector<std::string> failures;
    awaitOn(io, session->setFailureHandler([&](const std::string& r) { failures.push_back(r); }));
    awaitOn(io, session->start());
    // ended() would not hold here, because the last completion is the end with the stderr text
    // appended. The wait is therefore on the failures.
    ASSERT_TRUE(runUntil(io, [&] { return !failures.empty(); }));
    EXPECT_EQ(failures[0], "Session ended: first line\nError: cannot run as root");
    // A prompt to a CLI that has ended is answered with the same reason again, so the sender is
    // not left waiting for a result.
    awaitOn(io, session->sendMessage("hello?"));
    ASSERT_TRUE(runUntil(io, [&] { return failures.size() == 2; }));
    EXPECT_EQ(failures[1], failures[0]);
    EXPECT_EQ(completions.back(), failures[0]);
}

TEST_F(ClaudeEventTest, QuestionListShapes) {
    struct Case {
        const char* input;
        const char* list;
    };
    // An empty questions list is still reported, as an empty list. A question given directly in
    // the input is wrapped in a list, and its multiSelect comes out false even when it was sent as
    // true. Options may be all strings or all labelled objects; a mixture gives an empty list.
    std::vector<Case> cases{
        {R"({"questions":[{"question":"Pick","header":"H","multiSelect":true,"options":["a","b"]},{}]})",
         R"([{"question":"Pick","header":"H","options":["a","b"],"multiSelect":true},
             {"question":"","header":"","options":[],"multiSelect":false}])"},
        {R"({"questions":[]})", "[]"},
        {R"({"question":"Q","options":[{"label":"x"},{"label":"y"}]})",
         R"([{"question":"Q","header":"","options":["x","y"],"multiSelect":false}])"},
        {R"({"question":"Q","options":["p"],"multiSelect":true})",
         R"([{"question":"Q","header":"","options":["p"],"multiSelect":false}])"},
        {R"({"questions":[{"question":"Mixed","options":["a",{"label":"b"}]}]})",
         R"([{"question":"Mixed","header":"","options":[],"multiSelect":false}])"},
    };
    auto s = make();
    for (auto& c : cases) {
        questions.clear();
        std::string line = std::string(R"({"type":"assistant","message":{"content":[{"type":"tool_use",)") +
                           R"("name":"AskUserQuestion","input":)" + c.input + "}]}}";
        s->handleLine(line);
        ASSERT_EQ(questions.size(), 1u) << c.input;
        EXPECT_EQ(questions[0], json::parse(c.list)) << c.input;
    }
}

}  // namespace
}  // namespace bexil::agents
