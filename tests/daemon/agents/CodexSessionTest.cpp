#include "daemon/agents/CodexSession.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "JsonRpcSessionTest.hpp"

namespace bexil::agents {
namespace {

using Kind = testing::AgentCallbackEvent::Kind;
using testing::awaitOn;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kMsg = "\xF0\x9F\x93\x8B ";
const std::string kThought = "\xF0\x9F\x92\xAD ";
const std::string kFail = "\xE2\x9D\x8C ";
const std::string kRetry = "\xE2\x9A\xA0\xEF\xB8\x8F ";

// The app server's side of the opening: initialize and thread/start.
const char* kOpening = R"(
  {"when":{"method":"initialize"},"emit":[{"id":"$last.id","result":{"userAgent":"codex"}}]},
  {"when":{"method":"thread/start"},"emit":[{"id":"$last.id","result":{"thread":{"id":"th-1"},"model":"gpt-5-codex"}}]})";

boost::json::value serving(const std::string& rules, const std::string& extra = "") {
    return testing::servingScenario(kOpening, rules, extra);
}

class CodexSessionTest : public testing::JsonRpcSessionTest<CodexSession> {
protected:
    CodexSessionTest() : JsonRpcSessionTest({AIEngineType::codex, "bin/codex", "0123456789abcdef", "project"}) {}
};

TEST_F(CodexSessionTest, LaunchesTheAppServerWithTheModesPolicyAndTheToolPath) {
    struct Case {
        PermissionMode mode;
        const char* policy;
        const char* sandbox;
    };
    for (auto c : {Case{PermissionMode::safe, "on-request", "read-only"},
                   Case{PermissionMode::dangerous, "never", "danger-full-access"}}) {
        SCOPED_TRACE(c.policy);
        home.makeFolder(".local/bin");
        for (auto v : {"9.0.0", "20.9.0", "20.11.1"}) home.makeFolder(std::string(".nvm/versions/node/") + v + "/bin");
        home.makeFolder(".nvm/versions/node/18.0.0");  // no bin folder: left out
        launch(c.mode, serving(""));
        awaitOn(io, session->sendMessage("hi"));
        ASSERT_TRUE(runUntil([&] { return stdinMessage("thread/start").has_value(); }));

        auto h = home.path().string();
        EXPECT_EQ(fake->argv(), (Strings{fake->path().string(), "app-server", "--listen", "stdio://"}));
        EXPECT_EQ(fake->workingDirectory(), h + "/project");
        auto env = fake->environment();
        EXPECT_EQ(env["HOME"], h);
        EXPECT_EQ(env["TERM"], "dumb");
        EXPECT_EQ(env["NO_COLOR"], "1");
        EXPECT_EQ(env["LANG"], "C.UTF-8");
        std::string expectedPath;
        for (auto& folder : {std::string("/opt/homebrew/bin"), h + "/.local/bin", std::string("/usr/local/bin"),
                             h + "/.nvm/versions/node/20.11.1/bin", h + "/.nvm/versions/node/20.9.0/bin",
                             h + "/.nvm/versions/node/9.0.0/bin"})
            if (fs::exists(folder)) expectedPath += folder + ":";
        // The CLI's own folder comes first: a Node manager keeps its node there.
        EXPECT_EQ(env["PATH"], fake->path().parent_path().string() + ":" + expectedPath + "/usr/bin:/bin");

        auto params = stdinMessage("thread/start")->at("params").as_object();
        EXPECT_EQ(params.at("cwd").as_string(), h + "/project");
        EXPECT_EQ(params.at("approvalPolicy").as_string(), c.policy);
        EXPECT_EQ(params.at("sandbox").as_string(), c.sandbox);

        awaitOn(io, session->terminate());
        clock.advance(std::chrono::seconds(4), &io);
        ASSERT_TRUE(runUntil([&] { return !session->isRunning(); }));
        recorder.events.clear();
    }
}

TEST_F(CodexSessionTest, StreamsSentencesThenPromotesTheFinalMessageAndReportsUsage) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":{"method":"turn/start"},"emit":[
        {"id":"$last.id","result":{"turn":{"id":"tu-1"}}},
        {"method":"turn/started","params":{"turn":{"id":"tu-1"}}},
        {"method":"item/started","params":{"item":{"type":"agentMessage","id":"m1"}}},
        {"method":"item/agentMessage/delta","params":{"delta":"Hello. This"}},
        {"method":"item/agentMessage/delta","params":{"delta":" is fine.\nNext"}},
        {"method":"item/reasoning/summaryTextDelta","params":{"delta":"weighing"}},
        {"method":"item/commandExecution/outputDelta","params":{"delta":"ignored"}},
        {"method":"item/completed","params":{"item":{"type":"agentMessage"}}},
        {"method":"thread/tokenUsage/updated","params":{"tokenUsage":{
            "total":{"inputTokens":100,"cachedInputTokens":20,"outputTokens":5},"modelContextWindow":200000}}},
        {"method":"some/new/thing","params":{}},
        {"method":"turn/completed","params":{"turn":{"id":"tu-1","status":"completed"}}}]})"));
    awaitOn(io, session->sendMessage("Say hello"));
    ASSERT_TRUE(waitForCompletions(1));

    auto outputs = recorder.texts(Kind::output);
    ASSERT_FALSE(outputs.empty());
    EXPECT_TRUE(outputs.front().ends_with("\n"));  // the greeting
    EXPECT_EQ(outputsAfterGreeting(),
              (Strings{kMsg + "Hello.", kMsg + "This is fine.", kThought + "weighing", kMsg + "Next",
                       std::string(CodexSession::kClearMarker), "Hello. This is fine.\nNext"}));
    EXPECT_EQ(recorder.texts(Kind::complete), Strings{""});
    auto reports = statusReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].model, "gpt-5-codex");
    EXPECT_EQ(reports[0].inputTokens, 120);
    EXPECT_EQ(reports[0].outputTokens, 5);
    EXPECT_EQ(reports[0].contextWindow, 200000);

    // The lines written: initialize, initialized, thread/start, turn/start.
    auto sent = stdinMessages();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(json::toText(sent[0]),
              R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"bexil_macos","version":"1.0"}}})");
    bool sawInitialized = false;
    for (auto& m : sent) sawInitialized |= json::toText(m) == R"({"method":"initialized"})";
    EXPECT_TRUE(sawInitialized);
    auto turn = stdinMessage("turn/start");
    ASSERT_TRUE(turn);
    EXPECT_EQ(json::toText(turn->at("params")), R"({"threadId":"th-1","input":[{"type":"text","text":"Say hello"}]})");
    EXPECT_FALSE(sent[0].contains("jsonrpc"));
}

TEST_F(CodexSessionTest, NoPromotionWhenAToolRanAfterTheMessageAndAFailedTurnIsAFailureShownOnce) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":"\"text\":\"one\"","emit":[
        {"id":"$last.id","result":{"turn":{"id":"tu-1"}}},
        {"method":"configWarning","params":{"summary":"no bubblewrap","details":null}},
        {"method":"warning","params":{"message":"no model metadata"}},
        {"method":"configWarning","params":{"summary":"no bubblewrap","details":null}},
        {"method":"thread/status/changed","params":{"status":{"type":"active","activeFlags":[]}}},
        {"method":"item/started","params":{"item":{"type":"agentMessage"}}},
        {"method":"item/agentMessage/delta","params":{"delta":"Running it"}},
        {"method":"item/started","params":{"item":{"type":"commandExecution","command":"ls"}}},
        {"method":"item/completed","params":{"item":{"type":"commandExecution","status":"completed","exitCode":0}}},
        {"method":"error","params":{"error":{"message":"rate limited"},"willRetry":true}},
        {"method":"turn/completed","params":{"turn":{"status":"completed"}}}]},
      {"when":"\"text\":\"two\"","emit":[
        {"id":"$last.id","result":{"turn":{"id":"tu-2"}}},
        {"method":"error","params":{"error":{"message":"stream cut"}}},
        {"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"boom"}}}},
        {"method":"turn/completed","params":{}}]})"));
    awaitOn(io, session->sendMessage("one"));
    ASSERT_TRUE(waitForCompletions(1));
    awaitOn(io, session->sendMessage("two"));
    ASSERT_TRUE(waitForCompletions(3));
    EXPECT_EQ(outputsAfterGreeting(), (Strings{kRetry + "no bubblewrap\n", kRetry + "no model metadata\n",
                                               kRetry + "rate limited (retrying...)\n"}));
    EXPECT_EQ(recorder.texts(Kind::complete), (Strings{"", "boom", ""}));
    EXPECT_TRUE(log->contains("thread/status/changed: active"));
}

// The app server passes a model API's error body on as it came; the phone
// reads its message. A turn the bound ends says what was being retried.
TEST_F(CodexSessionTest, AFailedTurnEndsWithTheApisReasonAndABoundedOneWithWhatWasRetried) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":"\"text\":\"one\"","emit":[
        {"id":"$last.id","result":{"turn":{"id":"tu-1"}}},
        {"method":"error","params":{"error":{"message":"Reconnecting... 1/5","additionalDetails":"server overloaded"},
                                    "willRetry":true}}]},
      {"when":{"method":"turn/interrupt"},"emit":[
        {"id":"$last.id","result":{}},
        {"method":"turn/completed","params":{"turn":{"status":"interrupted"}}}]},
      {"when":"\"text\":\"two\"","emit":[
        {"id":"$last.id","result":{"turn":{"id":"tu-2"}}},
        {"method":"turn/completed","params":{"turn":{"status":"failed",
         "error":{"message":"{\"error\": {\"message\": \"bad key\", \"type\": \"invalid_request_error\"}}"}}}}]})"));
    awaitOn(io, session->sendMessage("one"));
    ASSERT_TRUE(runUntil([&] { return outputsAfterGreeting().size() == 1; }));
    clock.advance(ModelRetryLimit::kDefaultLimit, &io);
    ASSERT_TRUE(waitForCompletions(1));
    // The interrupted turn's own end is not a second failure.
    ASSERT_TRUE(runUntil([&] { return log->contains("notification method=turn/completed"); }));
    awaitOn(io, session->sendMessage("two"));
    ASSERT_TRUE(waitForCompletions(2));
    auto bound = std::to_string(ModelRetryLimit::kDefaultLimit.count());
    EXPECT_EQ(recorder.texts(Kind::complete),
              (Strings{"The model API could not be reached for " + bound + " s (server overloaded)", "bad key"}));
    EXPECT_EQ(outputsAfterGreeting(), Strings{kRetry + "Reconnecting... 1/5 (retrying...)\n"});
}

TEST_F(CodexSessionTest, HandlesLinesSplitAcrossWritesAndALastLineWithoutLineFeed) {
    launch(PermissionMode::dangerous, json::parse(R"({"steps":[
        {"expect":{"method":"initialize"}},
        {"emit":{"$text":"{\"id\":1,\"res","$raw":true}},
        {"sleep":0.05},
        {"emit":{"$text":"ult\":{}}\r\n   \n{\"method\":\"item/reasoning/summaryTextDelta\",","$raw":true}},
        {"sleep":0.05},
        {"emit":{"$text":"\"params\":{\"delta\":\"caf\u00e9\"}}\n{\"method\":\"turn/completed\"}","$raw":true}},
        {"exit":0}]})"));
    ASSERT_TRUE(runUntil([&] { return recorder.texts(Kind::complete).size() >= 2; }));
    EXPECT_EQ(outputsAfterGreeting(), Strings{kThought + "caf\xC3\xA9"});
    EXPECT_EQ(recorder.texts(Kind::complete), (Strings{"", "Session ended"}));
    EXPECT_TRUE(log->contains("handleResponse: initialized OK"));
    EXPECT_FALSE(session->isRunning());
}

TEST_F(CodexSessionTest, ReadsIdsLeniently) {
    launch(PermissionMode::dangerous, json::parse(R"({"steps":[
        {"expect":{"method":"initialize"}},
        {"emit":[{"id":"1","result":{}},
                 {"id":"7a","result":{}},
                 {"id":7.5,"result":{}},
                 {"id":1,"result":{}},
                 {"id":99,"result":{}},
                 {"id":"x","method":"item/tool/requestUserInput","params":{}},
                 {"id":42,"error":{"code":-32000,"message":"nope"}},
                 "not json at all",
                 {"something":"else"}]},
        {"expect":{"method":"initialized"}},
        {"sleep":0}], "stay": true})"));
    ASSERT_TRUE(runUntil([&] { return log->contains("unrecognized message"); }));
    EXPECT_TRUE(log->contains("<<< response id=1 for method=initialize"));
    EXPECT_TRUE(log->contains("<<< response with unparseable id: 7a"));
    EXPECT_TRUE(log->contains("<<< response with unparseable id: 7.5"));
    EXPECT_TRUE(log->contains("handleResponse: no pending request for id=1"));
    EXPECT_TRUE(log->contains("handleResponse: no pending request for id=99"));
    EXPECT_TRUE(log->contains("<<< server request with unparseable id: x"));
    EXPECT_TRUE(log->contains("<<< error id=42 code=-32000 message=nope"));
    EXPECT_TRUE(log->contains("<<< non-protocol output: not json at all"));
    EXPECT_EQ(outputsAfterGreeting(), Strings{kFail + "nope\n"});
    ASSERT_TRUE(waitForStdin(2));
    EXPECT_EQ(fake->stdinLines()[1], R"({"method":"initialized"})");
}

// A turn that asks before running a command, then finishes when answered.
const char* kApprovalTurn = R"(
  {"when":{"method":"turn/start"},"emit":[
    {"id":"$last.id","result":{"turn":{"id":"tu-1"}}},
    {"id":50,"method":"item/commandExecution/requestApproval","params":{"command":"ls","cwd":"/tmp","reason":"list"}},
    {"id":51,"method":"mcpServer/elicitation/request","params":{"message":"Pick","serverName":"gh"}},
    {"id":52,"method":"item/fileChange/requestApproval","params":{}},
    {"id":53,"method":"item/permissions/requestApproval","params":{}},
    {"id":54,"method":"vendor/custom","params":{"message":"custom?"}}]},
  {"when":{"id":54},"emit":[{"method":"turn/completed","params":{"turn":{"status":"completed"}}}]})";

TEST_F(CodexSessionTest, AsksInSafeModeAndWritesTheChosenDecision) {
    launch(PermissionMode::safe, serving(kApprovalTurn));
    awaitOn(io, session->sendMessage("list files"));
    ASSERT_TRUE(runUntil([&] { return recorder.count(Kind::askUser) >= 5; }));
    auto questions = recorder.texts(Kind::askUser);
    auto first = json::parse(questions[0]).as_array().at(0).as_object();
    EXPECT_EQ(first.at("question").as_string(), "Codex wants to run:\n\n`ls`\nin /tmp\n\nReason: list");
    EXPECT_EQ(first.at("_approvalId").as_int64(), 50);
    EXPECT_EQ(first.at("_approvalType").as_string(), "command");
    EXPECT_EQ(json::parse(questions[4]).as_array().at(0).as_object().at("question").as_string(),
              "custom?\n\n(method: vendor/custom)");

    awaitOn(io, session->handleApprovalAnswer(
                    R"({"_approvalId":50,"_approvalType":"command","answer":"Allow for Session"})"));
    awaitOn(io, session->handleApprovalAnswer(
                    R"({"_approvalId":51,"_approvalType":"elicitation","answer":"allow for session"})"));
    // No type in the answer: the recorded one is used.
    awaitOn(io, session->handleApprovalAnswer(R"({"_approvalId":52,"answer":"Cancel"})"));
    // No answer at all counts as a denial.
    awaitOn(io, session->handleApprovalAnswer(R"({"_approvalId":53,"_approvalType":"permissions"})"));
    awaitOn(io, session->handleApprovalAnswer(R"({"_approvalId":54,"answer":"Allow"})"));
    ASSERT_TRUE(waitForCompletions(1));

    auto responses = results();
    EXPECT_EQ(responses[50], R"({"decision":"acceptForSession"})");
    EXPECT_EQ(responses[51], R"({"action":"decline"})");
    EXPECT_EQ(responses[52], R"({"decision":"cancel"})");
    EXPECT_EQ(responses[53], R"({"decision":"decline"})");
    EXPECT_EQ(responses[54], R"({"decision":"accept"})");
}

TEST_F(CodexSessionTest, AcceptsApprovalsItselfInDangerousModeButStillAsksForInput) {
    launch(PermissionMode::dangerous, serving(kApprovalTurn));
    awaitOn(io, session->sendMessage("list files"));
    ASSERT_TRUE(waitForCompletions(1));
    // Only the elicitation reached the phone; 50, 52, 53 and 54 were accepted.
    auto questions = recorder.texts(Kind::askUser);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(json::parse(questions[0]).as_array().at(0).as_object().at("header").as_string(), "Input from gh");
    auto responses = results();
    EXPECT_EQ(responses.size(), 4u);
    for (auto id : {50, 52, 53, 54}) EXPECT_EQ(responses[id], R"({"decision":"accept"})") << id;
    EXPECT_FALSE(responses.contains(51));
}

TEST_F(CodexSessionTest, UserInputAnswersGoBackPerQuestionAndSecretsNeverReachTheLog) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":{"method":"turn/start"},"emit":[
        {"id":"$last.id","result":{"turn":{"id":"tu-1"}}},
        {"id":60,"method":"item/tool/requestUserInput","params":{"questions":[
          {"id":"user","question":"User name?","header":"Login","options":[{"label":"alice"},{"label":"bob"}]},
          {"id":"pw","question":"Password?","isSecret":true}]}},
        {"id":61,"method":"item/tool/requestUserInput","params":{"questions":"none"}},
        {"id":62,"method":"item/tool/requestUserInput","params":{"questions":[{"id":"otp","question":"Code?","isSecret":true}]}}]},
      {"when":{"id":62},"emit":[{"method":"turn/completed","params":{"turn":{"status":"completed"}}}]})"));
    awaitOn(io, session->sendMessage("log in"));
    ASSERT_TRUE(runUntil([&] { return recorder.count(Kind::askUser) >= 2; }));
    auto list = json::parse(recorder.texts(Kind::askUser)[0]).as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].as_object().at("_questionId").as_string(), "user");
    EXPECT_EQ(list[1].as_object().at("isSecret").as_bool(), true);
    EXPECT_EQ(list[1].as_object().at("_approvalId").as_int64(), 60);

    awaitOn(io, session->handleApprovalAnswer(
                    R"({"_approvalId":60,"_approvalType":"userInput","_questionId":"user","answer":"alice"})"));
    awaitOn(io, session->handleApprovalAnswer(
                    R"({"_approvalId":60,"_approvalType":"userInput","_questionId":"pw","answer":"hunter2-secret"})"));
    // An answer that lost its structure still answers the open request.
    awaitOn(io, session->handleApprovalAnswer("otp-775533"));
    ASSERT_TRUE(waitForCompletions(1));

    Strings results;
    for (auto& m : stdinMessages())
        if (m.contains("result")) results.push_back(json::toText(m));
    EXPECT_EQ(results, (Strings{R"({"id":61,"result":{"answers":{}}})",
                                R"({"id":60,"result":{"answers":{"user":{"answers":["alice"]}}}})",
                                R"({"id":60,"result":{"answers":{"pw":{"answers":["hunter2-secret"]}}}})",
                                R"({"id":62,"result":{"answers":{"otp":{"answers":["otp-775533"]}}}})"}));
    for (auto& line : log->messages()) {
        EXPECT_EQ(line.find("hunter2-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("otp-775533"), std::string::npos) << line;
    }
}

TEST_F(CodexSessionTest, PromptsDuringATurnEachInterruptItAndStartInTheOrderTheyCame) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":{"method":"turn/start"},"emit":[{"id":"$last.id","result":{"turn":{"id":"tu-${last.id}"}}}]},
      {"when":{"method":"turn/interrupt"},"emit":[
        {"method":"turn/completed","params":{"turn":{"status":"interrupted"}}},{"id":"$last.id","result":{}}]})"));
    awaitOn(io, session->sendMessage("first"));
    // The next two come while the first turn is still being started.
    awaitOn(io, session->sendMessage("second"));
    awaitOn(io, session->sendMessage("third"));
    auto turns = [&] {
        Strings texts;
        for (auto& m : stdinMessages())
            if (m.contains("method") && m.at("method") == "turn/start")
                texts.emplace_back(m.at("params").at("input").at(0).at("text").as_string());
        return texts;
    };
    ASSERT_TRUE(runUntil([&] { return turns().size() == 3; }));
    EXPECT_EQ(turns(), (Strings{"first", "second", "third"}));
    std::size_t interrupts = 0;
    for (auto& m : stdinMessages())
        if (m.contains("method") && m.at("method") == "turn/interrupt") ++interrupts;
    EXPECT_EQ(interrupts, 2u);
    EXPECT_EQ(outputsAfterGreeting(), Strings{});  // an interrupted turn shows nothing
}

TEST_F(CodexSessionTest, APromptWhoseInterruptFailsIsSentWhenTheTurnEnds) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":"\"text\":\"first\"","emit":[{"id":"$last.id","result":{"turn":{"id":"tu-1"}}}]},
      {"when":{"method":"turn/interrupt"},"emit":[
        {"id":"$last.id","error":{"code":-32600,"message":"no active turn"}},
        {"method":"turn/completed","params":{"turn":{"id":"tu-1","status":"completed"}}}]},
      {"when":"\"text\":\"second\"","emit":[{"id":"$last.id","result":{"turn":{"id":"tu-2"}}}]})"));
    awaitOn(io, session->sendMessage("first"));
    ASSERT_TRUE(runUntil([&] { return log->contains("turn started id=tu-1"); }));
    awaitOn(io, session->sendMessage("second"));
    ASSERT_TRUE(runUntil([&] { return log->contains("turn started id=tu-2"); }));
    EXPECT_EQ(outputsAfterGreeting(), Strings{kFail + "no active turn\n"});
}

TEST_F(CodexSessionTest, ATurnThatCannotStartStillEnds) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":"\"text\":\"bad\"","emit":[{"id":"$last.id","result":{"turn":{}}}]},
      {"when":"\"text\":\"worse\"","emit":[{"id":"$last.id","error":{"message":"model overloaded"}}]})"));
    awaitOn(io, session->sendMessage("bad"));
    ASSERT_TRUE(waitForCompletions(1));
    EXPECT_TRUE(log->contains("turn/start \xE2\x80\x94 could not parse turn id from result"));
    awaitOn(io, session->sendMessage("worse"));
    ASSERT_TRUE(waitForCompletions(2));
    EXPECT_TRUE(outputsAfterGreeting().empty());
    EXPECT_EQ(recorder.texts(Kind::complete),
              (Strings{std::string(CodexSession::kTurnNotStarted), "model overloaded"}));
}

TEST_F(CodexSessionTest, PromptsAndAnswersNeverReachTheLog) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":{"method":"turn/start"},"emit":[{"id":"$last.id","result":{"turn":{"id":"tu-1"}}},
        {"method":"turn/completed","params":{"turn":{"status":"completed"}}}]})"));
    awaitOn(io, session->sendMessage("the secret plan 42"));
    ASSERT_TRUE(waitForCompletions(1));
    awaitOn(io, session->respondToQuestion("my private answer 7"));
    ASSERT_TRUE(waitForCompletions(2));
    EXPECT_FALSE(log->contains("secret plan"));
    EXPECT_FALSE(log->contains("private answer"));
}

TEST_F(CodexSessionTest, InterruptSendsSigintOnly) {
    launch(PermissionMode::dangerous,
           json::parse(R"({"signals":{"SIGINT":"ignore"},"steps":[{"serve":true}],"rules":[]})"));
    ASSERT_TRUE(fake->waitForEvent("start"));  // its signal handlers are in place
    awaitOn(io, session->interrupt());
    ASSERT_TRUE(fake->waitFor([](const testing::FakeAgent& f) { return !f.signals().empty(); }));
    clock.advance(std::chrono::seconds(30), &io);
    EXPECT_EQ(fake->signals(), Strings{"SIGINT"});
    EXPECT_TRUE(session->isRunning());
}

TEST_F(CodexSessionTest, TerminateInterruptsTheTurnClosesInputAndSendsSigtermAfterTheGrace) {
    // The app server outlives its input and ignores the first SIGTERM, so
    // each step shows; there is never a SIGKILL.
    launch(PermissionMode::dangerous,
           serving(R"({"when":{"method":"turn/start"},"emit":[{"id":"$last.id","result":{"turn":{"id":"tu-9"}}}]})",
                   R"(,"stay":true,"signals":{"SIGTERM":"ignore"})"));
    awaitOn(io, session->sendMessage("work"));
    ASSERT_TRUE(runUntil([&] { return log->contains("turn started id=tu-9"); }));
    awaitOn(io, session->terminate());
    EXPECT_FALSE(session->isRunning());
    ASSERT_TRUE(runUntil([&] { return !fake->events("eof").empty(); }));
    auto last = stdinMessages().back();
    EXPECT_EQ(json::toText(last), R"({"id":4,"method":"turn/interrupt","params":{"threadId":"th-1","turnId":"tu-9"}})");

    ASSERT_NO_FATAL_FAILURE(expectOneSigtermAfterThreeSeconds());
    EXPECT_EQ(recorder.count(Kind::complete), 0u);

    awaitOn(io, session->terminate());  // a second call only logs
    EXPECT_TRUE(log->contains("terminate: isRunning=false activeTurnId=tu-9"));
    fake->killSurvivors();
    ASSERT_TRUE(waitForCompletions(1));
    EXPECT_EQ(recorder.texts(Kind::complete), Strings{"Session ended"});
}

TEST_F(CodexSessionTest, AChildThatExitsAtEndOfInputGetsNoSignal) {
    launch(PermissionMode::dangerous, serving(""));
    awaitOn(io, session->terminate());
    ASSERT_TRUE(waitForCompletions(1));
    clock.advance(std::chrono::seconds(5), &io);
    EXPECT_TRUE(fake->signals().empty());
    EXPECT_EQ(recorder.texts(Kind::complete), Strings{"Session ended"});
    awaitOn(io, session->sendMessage("late"));
    EXPECT_TRUE(log->contains("sendMessage: dropped \xE2\x80\x94 not running"));
}

TEST_F(CodexSessionTest, StartFailsWithoutAProgram) {
    AgentSessionContext context{&launcher, &clock, io.get_executor(), home.environment(), nullptr, log};
    auto lonely = CodexSession::create("abc", home.path().string(), PermissionMode::safe, context);
    testing::AgentSessionRecorder seen;
    seen.attach(io, *lonely);
    EXPECT_THROW(awaitOn(io, lonely->start()), LaunchError);
    EXPECT_FALSE(lonely->isRunning());
    EXPECT_TRUE(seen.events.empty());
    EXPECT_TRUE(log->contains("findCodexCLI: not found"));
    EXPECT_FALSE(log->contains("/opt/homebrew"));
    awaitOn(io, lonely->sendMessage("hi"));
    EXPECT_TRUE(log->contains("[CodexSession:abc] sendMessage: dropped"));
}

}  // namespace
}  // namespace bexil::agents
