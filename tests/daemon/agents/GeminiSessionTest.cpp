/*
 * Runs a GeminiSession against a scripted fake CLI and checks both sides of the JSON-RPC exchange:
 * the requests written to the CLI's stdin, and the output, question, status and completion events
 * that reach the recorder. A scenario is a JSON text of rules, each pairing a message to match
 * with the messages to emit, or of fixed steps where the timing of bytes matters. A test usually
 * launches the session, sends prompts on the io loop, waits for an event count and only then
 * compares. Those counts run over the whole life of the recorder, so a second turn waits for two
 * completions, not one. The sign-in tests need no process: they call chooseAuthMethod on a
 * temporary home folder and a given environment.
 */
#include "daemon/agents/GeminiSession.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

#include "JsonRpcSessionTest.hpp"
#include "support/Eventually.hpp"

namespace bexil::agents {
namespace {

using Kind = testing::AgentCallbackEvent::Kind;
using testing::awaitOn;
using Strings = std::vector<std::string>;

// A std::string rather than a char pointer, so that kFail + "text" concatenates.
const std::string kFail = "\xE2\x9D\x8C ";

// The CLI's side of the opening.
const char* kOpening = R"(
  {"when":{"method":"initialize"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{"protocolVersion":1}}]},
  {"when":{"method":"authenticate"},"emit":[{"jsonrpc":"2.0","id":"${last.id}","result":{}}]},
  {"when":{"method":"session/new"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{"sessionId":"s-1","models":{"currentModelId":"gemini-2.5-pro"}}}]},
  {"when":{"method":"session/set_mode"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]})";

// Puts the answers to the opening requests together with a test's own rules. Neither kOpening nor
// the rules carry a joining comma, whereas extra is pasted in with its own leading one, as in
// ,"stay":true. The values served here come back in later checks: s-1 in the session/set_mode
// request and gemini-2.5-pro in the usage report.
boost::json::value serving(const std::string& rules, const std::string& extra = "") {
    return testing::servingScenario(kOpening, rules, extra);
}

class GeminiSessionTest : public testing::JsonRpcSessionTest<GeminiSession> {
protected:
    // Two of these values show up in expectations: "work" is the folder under the home in which
    // the CLI must run, and the first eight characters of the id, fedcba98, tag the session's log
    // lines.
    GeminiSessionTest() : JsonRpcSessionTest({AIEngineType::gemini, "bin/gemini", "fedcba9876543210", "work"}) {}

    // Gives false if the state is not reached in time, so callers wrap it in ASSERT_TRUE and stop
    // there.
    bool waitReady() {
        return runUntil([&] { return session->state() == GeminiSession::SessionState::ready; });
    }
    // Collects the prompt texts in the order they were written to the CLI. The contains check
    // comes first because the session also writes answers to the CLI's own requests; those have no
    // method, and at() would throw on them. Only the first content block of a prompt is read.
    Strings prompts() const {
        Strings out;
        for (auto& m : stdinMessages())
            if (m.contains("method") && m.at("method") == "session/prompt")
                out.emplace_back(m.at("params").at("prompt").at(0).at("text").as_string());
        return out;
    }
};

// Goes through launch, opening and shutdown once for each permission mode on the same fixture, so
// the end of the loop body has to leave nothing behind for the second pass.
TEST_F(GeminiSessionTest, OpensWithTheFixedSequenceAndTheModesModeId) {
    struct Case {
        PermissionMode mode;
        const char* modeId;
    };
    for (auto c : {Case{PermissionMode::safe, "default"}, Case{PermissionMode::dangerous, "yolo"}}) {
        SCOPED_TRACE(c.modeId);
        // Gives the home a Node version under fnm, whose bin folder must then turn up in the PATH
        // checked below.
        home.makeFolder(".local/share/fnm/node-versions/v22.1.0/installation/bin");
        launch(c.mode, serving(""));
        ASSERT_TRUE(waitReady());
        auto h = home.path().string();
        EXPECT_EQ(fake->argv(), (Strings{fake->path().string(), "--acp"}));
        EXPECT_EQ(fake->workingDirectory(), h + "/work");
        // A variable the CLI did not get reads as an empty string through operator[], so it fails
        // the comparison instead of throwing.
        auto env = fake->environment();
        EXPECT_EQ(env["HOME"], h);
        EXPECT_EQ(env["TERM"], "dumb");
        EXPECT_EQ(env["NO_COLOR"], "1");
        // Only the end of PATH is compared; whatever folders come before the fnm one do not matter
        // to this test.
        EXPECT_TRUE(env["PATH"].ends_with(h + "/.local/share/fnm/node-versions/v22.1.0/installation/bin:/usr/bin:/bin"))
            << env["PATH"];

        auto sent = stdinMessages();
        // Must be an ASSERT, as the four elements are indexed right after it.
        ASSERT_EQ(sent.size(), 4u);
        // Request ids start at 100 and go up by one: 100 to 103 for the opening, so the first
        // prompt has id 104. The permission scenario further down relies on that number. The whole
        // text is compared, so the order of the keys counts too.
        EXPECT_EQ(
            json::toText(sent[0]),
            R"({"jsonrpc":"2.0","id":100,"method":"initialize","params":{"protocolVersion":1,"clientInfo":{"name":"bexil_macos","version":"1.0"}}})");
        // The served initialize result names no authMethods, and the session then asks for
        // oauth-personal. What happens when the CLI does list its methods is covered by the
        // sign-in tests.
        EXPECT_EQ(json::toText(sent[1]),
                  R"({"jsonrpc":"2.0","id":101,"method":"authenticate","params":{"methodId":"oauth-personal"}})");
        EXPECT_EQ(json::toText(sent[2]), R"({"jsonrpc":"2.0","id":102,"method":"session/new","params":{"cwd":")" + h +
                                             R"(/work","mcpServers":[]}})");
        EXPECT_EQ(
            json::toText(sent[3]),
            std::string(
                R"({"jsonrpc":"2.0","id":103,"method":"session/set_mode","params":{"sessionId":"s-1","modeId":")") +
                c.modeId + R"("}})");
        awaitOn(io, session->terminate());
        // Four seconds is past the three-second grace between closing the input and SIGTERM, so a
        // CLI still running by now is due for the signal.
        clock.advance(std::chrono::seconds(4), &io);
        ASSERT_TRUE(runUntil([&] { return recorder.count(Kind::complete) >= 1; }));
        // Once the process has ended, the state reads launching again, not ready.
        EXPECT_EQ(session->state(), GeminiSession::SessionState::launching);
        // Without this the completion of the first pass would already satisfy
        // count(Kind::complete) >= 1 in the second, and the wait would end too early.
        recorder.events.clear();
    }
}

// Plays one turn with each kind of update mixed in, the prompt's own result coming last. The turn
// ends on that result, and the usage report is built from its stats.
TEST_F(GeminiSessionTest, TurnsUpdatesIntoOutputAndReportsUsageAfterThePrompt) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":{"method":"session/prompt"},"emit":[
        {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"pondering"}}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"shell-1","status":"started"}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"shell-1","status":"completed"}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"shell-2","status":"failed","content":[{"content":{"text":"exit 1"}},{"x":1}]}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"ask_user-1","status":"started"}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"plan","entries":[]}}},
        {"jsonrpc":"2.0","method":"other/notice","params":{}},
        {"jsonrpc":"2.0","id":"$last.id","result":{"stopReason":"end_turn","stats":{"input_tokens":5,"outputTokens":7}}}]})"));
    awaitOn(io, session->sendMessage("Say hello"));
    ASSERT_TRUE(waitForCompletions(1));
    // Nine updates give five outputs. The empty chunk, the completed status of shell-1 (already
    // shown when it started), the ask_user-1 call and the plan add nothing. The failed shell-2
    // shows the text of its first content entry, and the malformed second entry {"x":1} does no
    // harm.
    EXPECT_EQ(outputsAfterGreeting(), (Strings{"\xF0\x9F\x92\xAD pondering", "Hel", "lo", "\xF0\x9F\x94\xA7 shell-1\n",
                                               "\xE2\x9A\xA0\xEF\xB8\x8F exit 1\n"}));
    // An empty completion text marks a turn that ended without an error.
    EXPECT_EQ(recorder.texts(Kind::complete), Strings{""});
    auto reports = statusReports();
    ASSERT_EQ(reports.size(), 1u);
    // The model name was given in the session/new result, not in the answer to the prompt.
    EXPECT_EQ(reports[0].model, "gemini-2.5-pro");
    // The stats spell one count input_tokens and the other outputTokens, so both styles of key
    // have to be understood.
    EXPECT_EQ(reports[0].inputTokens, 5);
    EXPECT_EQ(reports[0].outputTokens, 7);
    // No served message contains this figure; the session supplies it.
    EXPECT_EQ(reports[0].contextWindow, 1000000);
    EXPECT_EQ(prompts(), Strings{"Say hello"});
    EXPECT_TRUE(log->contains("notification: unhandled method=other/notice"));
}

TEST_F(GeminiSessionTest, PromptsBeforeTheOpeningAndWhileBusyAllGoInOrder) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":{"method":"session/prompt"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]})"));
    // There is no waitReady() here on purpose: both prompts arrive while the opening is still
    // under way and must be held until it is done.
    awaitOn(io, session->sendMessage("early one"));
    awaitOn(io, session->sendMessage("early two"));
    ASSERT_TRUE(waitForCompletions(2));
    awaitOn(io, session->sendMessage("a"));
    // Three prompts go in without waiting for a completion in between, so the later ones meet a
    // running turn and have to queue.
    awaitOn(io, session->sendMessage("b"));  // the CLI is still busy with "a"
    awaitOn(io, session->sendMessage("c"));
    // A running total: the two early turns plus a, b and c make five.
    ASSERT_TRUE(waitForCompletions(5));
    EXPECT_EQ(prompts(), (Strings{"early one", "early two", "a", "b", "c"}));
}

// The rules match on a piece of the raw message, "text":"bad" or "text":"good", so each prompt
// picks its own answer, an error or a result.
TEST_F(GeminiSessionTest, AFailedPromptEndsItsTurnAndTheNextOneGoes) {
    launch(PermissionMode::dangerous, serving(R"(
      {"when":"\"text\":\"bad\"","emit":[{"jsonrpc":"2.0","id":"$last.id","error":{"code":-32603,"message":"quota exceeded"}}]},
      {"when":"\"text\":\"good\"","emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]})"));
    awaitOn(io, session->sendMessage("bad"));
    ASSERT_TRUE(waitForCompletions(1));
    // The failure is shown once, as the turn's end.
    EXPECT_EQ(outputsAfterGreeting(), Strings{});
    // Only a part is searched for, so the wording around the CLI's message may change freely.
    EXPECT_NE(recorder.texts(Kind::complete).at(0).find("quota exceeded"), std::string::npos);
    // An error answer to a prompt ends the turn but not the session, which is why the next prompt
    // can go out without a new launch.
    EXPECT_EQ(session->state(), GeminiSession::SessionState::ready);
    awaitOn(io, session->sendMessage("good"));
    ASSERT_TRUE(waitForCompletions(2));
    EXPECT_EQ(prompts(), (Strings{"bad", "good"}));
}

// Spells out the whole scenario instead of calling serving(), whose opening would answer
// session/new with an id.
TEST_F(GeminiSessionTest, ASessionWithoutIdSaysSoAndSetsNoMode) {
    launch(PermissionMode::dangerous, json::parse(R"({"steps":[{"serve":true}],"rules":[
      {"when":{"method":"initialize"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]},
      {"when":{"method":"authenticate"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]},
      {"when":{"method":"session/new"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]}]})"));
    awaitOn(io, session->sendMessage("waiting"));
    // Two outputs are the greeting and the failure line; outputsAfterGreeting() below leaves the
    // first one out.
    ASSERT_TRUE(runUntil([&] { return recorder.count(Kind::output) >= 2; }));
    // The condition is never true, so this simply keeps the loop running for the scaled 100 ms. A
    // set_mode or prompt sent by mistake gets time to appear; checking at once could miss it.
    testing::runUntil(
        io, [] { return false; }, bexil::testing::scaled(std::chrono::milliseconds(100)));
    EXPECT_EQ(outputsAfterGreeting(), Strings{kFail + "Failed to create Gemini session\n"});
    EXPECT_EQ(session->state(), GeminiSession::SessionState::creatingSession);
    // The three are initialize, authenticate and session/new. Neither session/set_mode nor the
    // waiting prompt may follow, since both need the session id.
    EXPECT_EQ(stdinMessages().size(), 3u);
}

// A prompt during which the CLI asks for a tool, then asks the user.
const char* kPermissionPrompt = R"(
  {"when":"\"text\":\"go\"","emit":[
    {"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{
       "toolCallId":"shell-1","title":"Run ls","content":[{"type":"content","content":{"type":"text","text":"ls -la"}}]}}},
    {"jsonrpc":"2.0","id":"8","method":"session/request_permission","params":{"toolCall":{
       "toolCallId":"ask_user-2","title":"Asking user: Which port?"}}},
    {"jsonrpc":"2.0","id":9,"method":"fs/read_text_file","params":{"path":"/etc/hosts"}}]},
  {"when":{"id":8},"emit":[{"jsonrpc":"2.0","id":104,"result":{}}]},
  {"when":"\"text\":\"8080\"","emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]})";

// Covers two kinds of permission request in one turn: a tool call, answered by its id, and a
// question to the user, whose answer is sent on as a new prompt.
TEST_F(GeminiSessionTest, AsksForToolsInSafeModeAndQueuesTheAskUserAnswerAsThePrompt) {
    // The scenario ends the prompt with a literal id 104, the first after the opening's 100 to
    // 103. It cannot use $last.id there, because the message being matched is the answer to
    // request 8. Adding a request to the opening would shift this number.
    launch(PermissionMode::safe, serving(kPermissionPrompt));
    awaitOn(io, session->sendMessage("go"));
    ASSERT_TRUE(runUntil([&] { return recorder.count(Kind::askUser) >= 2; }));
    auto questions = recorder.texts(Kind::askUser);
    // The title and the text of the content are joined by an empty line, and the rpc id travels
    // inside the question so that the answer can name it.
    EXPECT_EQ(questions[0],
              R"([{"question":"Run ls\n\nls -la","header":"Tool Approval","options":["Allow","Always Allow","Deny"],)"
              R"("multiSelect":false,"_permissionRpcId":7,"_isGeminiPermission":true}])");
    // For the ask_user call, "Asking user: Which port?" is cut down to the question itself and
    // there are no options to choose from. The CLI sent this id as the string "8"; it comes out as
    // the number 8.
    EXPECT_EQ(questions[1], R"([{"question":"Which port?","header":"","options":[],"multiSelect":false,)"
                            R"("_permissionRpcId":8,"_isGeminiPermission":true}])");

    // Request 7 has to be answered first. respondToQuestion takes no id, so only then is it clear
    // that "8080" belongs to request 8.
    awaitOn(io, session->respondToGeminiPermission(7, "Always Allow"));
    awaitOn(io, session->respondToQuestion("8080"));  // the one still open: the ask-user question
    // The fake finishes the first prompt only on seeing an answer with id 8, so this completion
    // also shows that the permission reply went out before the text did.
    ASSERT_TRUE(waitForCompletions(1));
    // The answer became the next prompt once the running prompt ended.
    ASSERT_TRUE(runUntil([&] { return prompts().size() == 2; }));
    ASSERT_TRUE(waitForCompletions(2));
    EXPECT_EQ(prompts(), (Strings{"go", "8080"}));
    auto answered = results();
    EXPECT_EQ(answered[7], R"({"outcome":{"outcome":"selected","optionId":"proceed_always"}})");
    // The CLI merely hears that its question tool may proceed. The user's words are not in this
    // reply; they go as the prompt "8080".
    EXPECT_EQ(answered[8], R"({"outcome":{"outcome":"selected","optionId":"proceed_once"}})");
    // Uses contains rather than operator[], which would add an entry for 9.
    EXPECT_FALSE(answered.contains(9));  // safe mode leaves other requests unanswered
}

// Plays the same scenario as the test before, but here requests 7 and 9 are answered without the
// user and only request 8 becomes a question.
TEST_F(GeminiSessionTest, GrantsToolsItselfInDangerousModeButStillAsksTheUser) {
    launch(PermissionMode::dangerous, serving(kPermissionPrompt));
    awaitOn(io, session->sendMessage("go"));
    // Waits for both sides, since the question and the two automatic answers can be seen in either
    // order.
    ASSERT_TRUE(runUntil([&] { return recorder.count(Kind::askUser) >= 1 && results().size() >= 2; }));
    auto questions = recorder.texts(Kind::askUser);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find("Which port?"), std::string::npos);
    auto answered = results();
    EXPECT_EQ(answered[7], R"({"outcome":{"outcome":"selected","optionId":"proceed_once"}})");
    // A request other than session/request_permission gets the same proceed_once outcome in this
    // mode.
    EXPECT_EQ(answered[9], R"({"outcome":{"outcome":"selected","optionId":"proceed_once"}})");
    // An answer for an id that is not open becomes a prompt.
    awaitOn(io, session->respondToGeminiPermission(77, "Deny"));
    EXPECT_TRUE(log->contains("respondToGeminiPermission: no pending permission for rpcId=77"));
}

// Sends three tool requests in one turn and answers them by id. Case i belongs to request i + 1,
// so the last one, "Always deny", goes to id 3 and must come back as cancelled. A new case needs a
// further request in the scenario and a higher count in the loops. "Always Allow" is checked in
// the safe-mode test above.
TEST_F(GeminiSessionTest, MapsToolAnswersToOutcomes) {
    struct Case {
        const char* answer;
        const char* result;
    };
    const Case cases[] = {
        {"Allow", R"({"outcome":{"outcome":"selected","optionId":"proceed_once"}})"},
        {"Deny", R"({"outcome":{"outcome":"cancelled"}})"},
        {"Always deny", R"({"outcome":{"outcome":"cancelled"}})"},
    };
    launch(PermissionMode::safe, serving(R"(
      {"when":{"method":"session/prompt"},"emit":[
        {"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"a","title":"A"}}},
        {"jsonrpc":"2.0","id":2,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"b","title":"B"}}},
        {"jsonrpc":"2.0","id":3,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"c","title":"C"}}}]})"));
    // The scenario never answers the prompt itself, so the turn stays open while the three
    // requests are handled.
    awaitOn(io, session->sendMessage("go"));
    ASSERT_TRUE(runUntil([&] { return recorder.count(Kind::askUser) >= 3; }));
    for (int i = 0; i < 3; ++i) awaitOn(io, session->respondToGeminiPermission(i + 1, cases[i].answer));
    ASSERT_TRUE(runUntil([&] { return results().size() >= 3; }));
    auto answered = results();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answered[i + 1], cases[i].result) << cases[i].answer;
}

// Follows a session whose process ends on interrupt(): the end is reported, a later prompt is
// dropped, and terminate() finds nothing running.
TEST_F(GeminiSessionTest, TerminateClosesInputAndSendsSigtermOnlyAfterTheGraceIfStillRunning) {
    // With "stay" the fake does not leave by itself, so the SIGINT is what ends it.
    launch(PermissionMode::dangerous, serving("", R"(,"stay":true)"));
    ASSERT_TRUE(waitReady());
    awaitOn(io, session->interrupt());
    ASSERT_TRUE(fake->waitFor([](const testing::FakeAgent& f) { return !f.signals().empty(); }));
    EXPECT_EQ(fake->signals(), Strings{"SIGINT"});
    // SIGINT ended this fake: a session with no process left.
    ASSERT_TRUE(waitForCompletions(1));
    EXPECT_EQ(recorder.texts(Kind::complete), Strings{"Session ended"});
    // With no process left the prompt is neither queued nor sent; the log line is the only trace
    // of it.
    awaitOn(io, session->sendMessage("late"));
    EXPECT_TRUE(log->contains("sendMessage: dropped \xE2\x80\x94 not running"));
    awaitOn(io, session->terminate());
    EXPECT_TRUE(log->contains("terminate: isRunning=false"));
}

TEST_F(GeminiSessionTest, TerminateWaitsThreeSecondsBeforeSigterm) {
    // The fake ignores SIGTERM and so lives on after the signal, until the test kills it.
    launch(PermissionMode::dangerous, serving("", R"(,"stay":true,"signals":{"SIGTERM":"ignore"})"));
    ASSERT_TRUE(waitReady());
    awaitOn(io, session->terminate());
    // The fake has seen the end of its input before time is moved on, which fixes the order: input
    // closed first, signal later.
    ASSERT_TRUE(runUntil([&] { return !fake->events("eof").empty(); }));
    // A failed ASSERT inside a helper only leaves the helper. This wrapper makes the test stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(expectOneSigtermAfterThreeSeconds());
    // The completion comes with the end of the process, and as SIGTERM is ignored here, only this
    // call brings it about.
    fake->killSurvivors();
    ASSERT_TRUE(waitForCompletions(1));
    EXPECT_EQ(recorder.texts(Kind::complete), Strings{"Session ended"});
}

// Uses fixed steps to control how the bytes arrive. The first answer comes in two writes 50 ms
// apart, has its id as the string "100" and ends in \r\n. The last update has no line end at all
// before the fake exits with status 3, and its text must still be shown.
TEST_F(GeminiSessionTest, HandlesLinesSplitAcrossWritesAndStringIds) {
    launch(PermissionMode::dangerous, json::parse(R"({"steps":[
        {"expect":{"method":"initialize"}},
        {"emit":{"$text":"{\"jsonrpc\":\"2.0\",\"id\":\"100\",","$raw":true}},
        {"sleep":0.05},
        {"emit":{"$text":"\"result\":{}}\r\n","$raw":true}},
        {"expect":{"method":"authenticate"}},
        {"emit":{"$text":"{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"text\":\"tail\"}}}}","$raw":true}},
        {"exit":3}]})"));
    ASSERT_TRUE(waitForCompletions(1));
    EXPECT_EQ(outputsAfterGreeting(), Strings{"tail"});
    // Shows that the string id "100" was matched to the pending request 100; otherwise the opening
    // would have stopped here.
    EXPECT_TRUE(log->contains("<<< response id=100 for method=initialize"));
    EXPECT_TRUE(log->contains("[GeminiSession] process terminated with status 3"));
    EXPECT_TRUE(log->contains("[GeminiSession:fedcba98] handleExit: session ended"));
}

// Each case gives an environment, whether a stored login exists and what the CLI offers. An API
// key beats a login, and the Vertex flag beats the Gemini key. An empty key counts as none. A
// method the CLI does not offer is passed over: with a key but only oauth-personal offered, the
// login decides, and without one there is no method.
TEST(GeminiSignInTest, TheMethodComesFromWhatTheCliOffersAndTheUsersEnvironment) {
    testing::TempFolder home;
    std::filesystem::create_directories(home.path() / ".gemini");
    const Strings all{"oauth-personal", "gemini-api-key", "vertex-ai", "gateway"};
    struct Case {
        EnvironmentMap variables;
        bool oauthLogin;
        Strings offered;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {{{"GEMINI_API_KEY", "k"}}, true, all, "gemini-api-key"},
        {{{"GOOGLE_GENAI_USE_VERTEXAI", "true"}, {"GEMINI_API_KEY", "k"}}, false, all, "vertex-ai"},
        {{{"GOOGLE_CLOUD_PROJECT", "p"}, {"GOOGLE_CLOUD_LOCATION", "l"}}, false, all, "vertex-ai"},
        {{{"GOOGLE_API_KEY", "k"}}, false, all, "vertex-ai"},
        {{}, true, all, "oauth-personal"},
        {{}, false, all, std::nullopt},
        {{{"GEMINI_API_KEY", ""}}, false, all, std::nullopt},
        {{{"GEMINI_API_KEY", "k"}}, true, {"oauth-personal"}, "oauth-personal"},
        {{{"GEMINI_API_KEY", "k"}}, false, {"oauth-personal"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears the login left by the case before; remove() just returns false if there is none.
        std::filesystem::remove(home.path() / ".gemini/oauth_creds.json");
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before chooseAuthMethod looks for it.
        if (c.oauthLogin) std::ofstream(home.path() / ".gemini/oauth_creds.json") << "{}";
        HostEnvironment host{c.variables, home.path().string()};
        EXPECT_EQ(GeminiSession::chooseAuthMethod(host, c.offered), c.chosen)
            << c.variables.size() << " variables, login " << c.oauthLogin;
    }
}

// Checks the files that stand in for environment variables and the setting that picks a method. A
// .env line may have export in front and quotes around the value. A selected type wins over a key
// in the environment, but only if the CLI offers it: cloud-shell is not offered, so the key
// decides.
TEST(GeminiSignInTest, TheKeyAndTheChosenTypeAreReadWhereTheCliReadsThem) {
    namespace fs = std::filesystem;
    testing::TempFolder home;
    const auto h = home.path();
    // The project is code/app while a case puts its .env into code, so the search has to climb
    // from the project to its parent folders.
    const auto project = h / "code/app";
    fs::create_directories(project);
    fs::create_directories(h / ".gemini");
    const Strings all{"oauth-personal", "gemini-api-key", "vertex-ai"};
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // relative to the home
        EnvironmentMap variables;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"the key in ~/.gemini/.env",
         {{".gemini/.env", "# mine\nexport GEMINI_API_KEY=\"k\"\n"}},
         {},
         "gemini-api-key"},
        {"the key in ~/.env", {{".env", "GEMINI_API_KEY=k\n"}}, {}, "gemini-api-key"},
        {"a project's .env comes first",
         {{".gemini/.env", "GEMINI_API_KEY=k\n"}, {"code/.env", "GOOGLE_API_KEY=g\n"}},
         {},
         "vertex-ai"},
        {"an empty key is none", {{".gemini/.env", "GEMINI_API_KEY=\n"}}, {}, std::nullopt},
        {"the chosen type",
         {{".gemini/settings.json", R"({"security":{"auth":{"selectedType":"oauth-personal"}}})"}},
         {{"GEMINI_API_KEY", "k"}},
         "oauth-personal"},
        {"the older setting", {{".gemini/settings.json", R"({"selectedAuthType":"vertex-ai"})"}}, {}, "vertex-ai"},
        {"a chosen type the CLI does not offer",
         {{".gemini/settings.json", R"({"selectedAuthType":"cloud-shell"})"}},
         {{"GEMINI_API_KEY", "k"}},
         "gemini-api-key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lists each path that the cases write. A case with a new path must add it here, or its
        // file stays for the cases after it.
        for (auto file : {".env", ".gemini/.env", ".gemini/settings.json", "code/.env"}) fs::remove(h / file);
        // Opening the stream creates no folders; .gemini and code exist because they were made
        // above.
        for (const auto& [file, text] : c.files) std::ofstream(h / file) << text;
        HostEnvironment host{c.variables, h.string()};
        EXPECT_EQ(GeminiSession::chooseAuthMethod(host, all, project.string()), c.chosen);
    }
}

TEST_F(GeminiSessionTest, WithoutAUsableSignInTheFirstPromptFailsWithTheReasonAndTextOnStdoutIsNoMessage) {
    // The raw text has no line end, so the JSON answer starts in the middle of the same line and
    // must still be found there. The offered methods are a login and an API key, and the test sets
    // up neither. The final waitEof keeps the fake from leaving on its own.
    launch(PermissionMode::safe, json::parse(R"({"steps":[
        {"expect":{"method":"initialize"}},
        {"emit":{"$text":"Enter the authorization code: ","$raw":true}},
        {"emit":{"jsonrpc":"2.0","id":"$last.id","result":{"protocolVersion":1,
                 "authMethods":[{"id":"oauth-personal"},{"id":"gemini-api-key"}]}}},
        {"waitEof":true}]})"));
    awaitOn(io, session->sendMessage("hello"));
    ASSERT_TRUE(waitForCompletions(1));
    auto completions = recorder.texts(Kind::complete);
    // The reason has to name the variable, so that the user learns what can be set.
    EXPECT_NE(completions[0].find("GEMINI_API_KEY"), std::string::npos) << completions[0];
    for (auto& m : stdinMessages()) EXPECT_NE(m.at("method"), "authenticate");
    EXPECT_TRUE(log->contains("non-protocol output: Enter the authorization code:"));
}

// Covers both ways user text enters: a prompt, and an answer given while no question is open,
// which runs as a prompt and so brings the second completion.
TEST_F(GeminiSessionTest, PromptsAndAnswersNeverReachTheLog) {
    launch(PermissionMode::safe,
           serving(R"({"when":{"method":"session/prompt"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]})"));
    ASSERT_TRUE(waitReady());
    awaitOn(io, session->sendMessage("the secret plan 42"));
    ASSERT_TRUE(waitForCompletions(1));
    awaitOn(io, session->respondToQuestion("my private answer 7"));
    ASSERT_TRUE(waitForCompletions(2));
    // Searches for a fragment, so that a shortened copy of the prompt in the log would be caught
    // as well.
    EXPECT_FALSE(log->contains("secret plan"));
    EXPECT_FALSE(log->contains("private answer"));
}

// Five updates for three tool calls give three lines. t1 is shown at its first mention and its two
// later updates add nothing; t2 has no title, so its id is shown instead.
TEST_F(GeminiSessionTest, ToolCallsShowOnceWithTheirTitleWhateverTheirStatusWords) {
    launch(PermissionMode::dangerous, serving(R"({"when":{"method":"session/prompt"},"emit":[
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call","toolCallId":"t1",
         "title":"echo ran","status":"pending"}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update",
         "toolCallId":"t1","status":"in_progress"}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update",
         "toolCallId":"t1","status":"completed"}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update",
         "toolCallId":"t2","status":"in_progress"}}},
        {"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update",
         "toolCallId":"t3","title":"ls","status":"completed"}}},
        {"jsonrpc":"2.0","id":"$last.id","result":{}}]})"));
    ASSERT_TRUE(waitReady());
    awaitOn(io, session->sendMessage("go"));
    ASSERT_TRUE(waitForCompletions(1));
    // t3 was allowed by the user and is first heard of as completed.
    EXPECT_EQ(outputsAfterGreeting(),
              (Strings{"\xF0\x9F\x94\xA7 echo ran\n", "\xF0\x9F\x94\xA7 t2\n", "\xF0\x9F\x94\xA7 ls\n"}));
}

}  // namespace
}  // namespace bexil::agents
