/*
 * Checks what a phone and the notification service see of an engine session, from create to close,
 * for Claude, Codex, Gemini and a generic CLI. Each test scripts a fake CLI as steps or as rules
 * that answer matching input, sends packets through the fixture, and compares the packets, the
 * notices and the lines the CLI read. Time is virtual and moves only when a test advances it,
 * while the CLIs are real processes, so results are awaited and never assumed. Packets and notices
 * pile up over a whole test, so counts in later steps include the earlier ones.
 */
#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "EngineSessionsFixture.hpp"
#include "support/Eventually.hpp"

namespace bexil::orchestration {
namespace {

namespace json = boost::json;
using testing::FakeAgent;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Throws on malformed JSON, so a mistyped script fails its test before a CLI is started.
json::value scenario(std::string_view text) { return json::parse(text); }

// The "content" of every user line the fake Claude read.
Strings claudePrompts(const FakeAgent& fake) {
    Strings out;
    for (auto& line : fake.stdinLines()) {
        auto parsed = json::parse(line).as_object();
        if (parsed.at("type") != "user") continue;
        // The prompt may sit under "message" or at the top level. A user line with neither makes
        // at() throw, which fails the test.
        if (auto* message = parsed.if_contains("message"))
            out.emplace_back(message->at("content").as_string());
        else
            out.emplace_back(parsed.at("content").as_string());
    }
    return out;
}

// Gives the first match, or packets.size() when there is none. A missing packet thus ranks behind
// all others, so EXPECT_LT(output, complete) also fails when the output never came. An empty `key`
// compares the action alone.
std::size_t indexOf(const std::vector<WSPacket>& packets, WSAction action, std::string_view key = "",
                    std::string_view value = "") {
    for (std::size_t i = 0; i < packets.size(); ++i)
        if (packets[i].action() == action && (key.empty() || packets[i].value(key) == value)) return i;
    return packets.size();
}

class EngineSessionsTest : public testing::EngineSessionsFixture {
protected:
    // Sends `request` while a command file cannot be read until someone writes
    // into it (the scan waits as long as a slow disk would), then a ping: true
    // when the pong came while the scan still waited.
    bool pongWhileAScanWaits(const WSPacket& request) {
        auto commands = home.makeFolder(".claude/commands");
        const auto slow = (commands / "slow.md").string();
        // Opening a FIFO for reading blocks until a writer opens it, which holds the scan at this
        // file for as long as the test wants.
        if (::mkfifo(slow.c_str(), 0600) != 0) throw std::runtime_error("no fifo");
        // Shared between the test thread and the writer thread, hence atomic.
        std::atomic<bool> answered{false}, released{false};
        // The writer waits for the answer for a limited time only. If the scan blocked the thread
        // that also has to send the pong, the two would otherwise wait for each other without end.
        std::thread writer([&] {
            testing::eventually([&] { return answered.load(); }, bexil::testing::scaled(5s), 10ms);
            // Set before the file is opened, because that open in turn blocks until the scan is
            // reading.
            released = true;
            std::ofstream(slow) << "---\ndescription: Slow\n---\n";
        });
        send(request);
        WSPacket ping(WSAction::ping);
        send(ping);
        bool pongWhileScanning = false;
        try {
            harness->runUntil(
                [&] {
                    for (auto& p : packets())
                        if (p.action() == WSAction::pong && p.id() == ping.id()) return true;
                    return false;
                },
                bexil::testing::scaled(3s));
            // A pong alone is not enough. Had the scan held up the daemon, the pong could come
            // once the writer let go, and `released` would then be true.
            pongWhileScanning = !released;
        } catch (const std::exception&) {}
        // Reached after a timeout too, so the writer always gets its signal. It must be joined
        // here, since it uses locals of this function by reference.
        answered = true;
        writer.join();
        // The delayed scan must still deliver its result: "/slow" shows that it got to this file
        // and was not simply dropped.
        auto found = waitFor(WSAction::slashCommandsDetected);
        EXPECT_NE(found.at(0).value("commands").value_or("").find("/slow"), std::string::npos);
        return pongWhileScanning;
    }
};

// Sends the create by hand instead of through create(), because the place of the reply among the
// other packets is part of the check. "waitEof" keeps the CLI alive after its result, so the
// completion comes from the result line and not from a process exit.
TEST_F(EngineSessionsTest, CreateRepliesThenForwardsOutputStatusAndCompletionInOrder) {
    auto fake = home.install(".local/bin/claude", scenario(R"({"steps":[
        {"expect":{"type":"user"}},
        {"emit":{"type":"system","subtype":"init","session_id":"cli-1"}},
        {"emit":{"type":"assistant","message":{"model":"claude-opus-x","usage":{"input_tokens":30000,"output_tokens":20000},
                 "content":[{"type":"text","text":"Hello from the fake"}]}}},
        {"emit":{"type":"result","result":"All done"}},
        {"waitEof":true}]})"));
    startDaemon();
    home.makeFolder("project");
    WSPacket request(
        WSAction::engineCreate,
        WSPacket::Payload{
            {"path", "~/project"}, {"engineType", "claude"}, {"message", "write the tests"}, {"workspaceId", "ws-1"}});
    send(request);
    auto completes = waitFor(WSAction::engineComplete);
    // One snapshot taken after the completion, so the indexes below refer to the same list.
    auto all = packets();
    auto reply = indexOf(all, WSAction::engineCreate);
    ASSERT_LT(reply, all.size());
    EXPECT_EQ(all[reply].id(), request.id());
    auto id = std::string(*all[reply].value("sessionId"));
    sessionIds.push_back(id);
    // The whole payload is compared: the reply carries these two fields and does not repeat the
    // path, the prompt or the workspace.
    EXPECT_EQ(all[reply].payload(), (WSPacket::Payload{{"sessionId", id}, {"engineType", "claude"}}));

    auto output = indexOf(all, WSAction::engineOutput, "output", "Hello from the fake");
    auto status = indexOf(all, WSAction::engineStatus);
    auto complete = indexOf(all, WSAction::engineComplete);
    EXPECT_LT(reply, output);
    EXPECT_LT(output, complete);
    // Status and output are each tied to the completion but not to each other; their mutual order
    // is left open.
    EXPECT_LT(status, complete);
    ASSERT_LT(complete, all.size());
    EXPECT_EQ(all[complete].payload(),
              (WSPacket::Payload{
                  {"sessionId", id}, {"message", "All done"}, {"engineType", "claude"}, {"workspaceId", "ws-1"}}));
    EXPECT_EQ(all[status].value("model"), "claude-opus-x");
    EXPECT_EQ(all[status].value("inputTokens"), "30000");
    // The CLI reported no window, so the packet leaves the field out instead of sending a guess.
    // The percentage checked further down rests on the model alone.
    EXPECT_FALSE(all[status].value("contextWindow"));
    EXPECT_EQ(claudePrompts(fake), Strings{"write the tests"});
    EXPECT_EQ(book->sessionLastEvent.at(id).action(), WSAction::engineComplete);
    // Opus without a window: a million tokens.
    harness->runUntil([&] { return !notices->of("taskCompleted").empty(); });
    // The title ends in the last part of the session's path, "~/project", not in the workspace id.
    EXPECT_EQ(notices->of("local").at(0).title, "Bexil - project");
    EXPECT_EQ(notices->of("local").at(0).body, "All done");
    auto live = notices->of("liveActivity");
    ASSERT_FALSE(live.empty());
    // Running updates may come before it, so only the last record is checked.
    EXPECT_EQ(live.back().event, "end");
    EXPECT_EQ(live.back().alert->at("body"), "Agent task completed");
    // (30000 input + 20000 output) / 1000000 = 5 percent. A window of 200000 would have given 25.
    EXPECT_EQ(live.back().state.at("contextPercent").as_double(), 5.0);
    // The first prompt stays out of the debug log.
    EXPECT_EQ(harness->daemon->state().debugLog().find("write the tests"), std::string::npos);
}

// A CLI that writes its result over and over ends its turn once: one
// completion, one Live Activity end and one notice; the next prompt's turn
// ends once again.
TEST_F(EngineSessionsTest, AResultWrittenTwoThousandTimesEndsItsTurnOnce) {
    // Each later piece starts with its own comma, so the joined text stays valid JSON: one expect,
    // 2000 results, then expect, result and waitEof, 2004 steps in all.
    std::string steps = R"({"expect":{"type":"user"}})";
    for (int i = 0; i < 2000; ++i) steps += R"(,{"emit":{"type":"result","result":"again"}})";
    steps += R"(,{"expect":{"type":"user"}},{"emit":{"type":"result","result":"second"}},{"waitEof":true})";
    home.install(".local/bin/claude", scenario(R"({"steps":[)" + steps + "]}"));
    startDaemon();
    home.makeFolder("project");
    send(WSPacket(WSAction::engineCreate,
                  WSPacket::Payload{
                      {"path", "~/project"}, {"engineType", "claude"}, {"message", "go"}, {"workspaceId", "ws-1"}}));
    auto first = waitFor(WSAction::engineComplete);
    auto id = std::string(*first.at(0).value("sessionId"));
    sessionIds.push_back(id);
    // Some of the repeated results may still be unread when this prompt goes out. If one of them
    // were taken for the end of the new turn, the checks below would find an extra completion or
    // wait in vain for "second".
    send(WSPacket(WSAction::engineMessage,
                  WSPacket::Payload{{"sessionId", id}, {"message", "and then"}, {"engineType", "claude"}}));
    // Waits for the text and not for a second completion, because a wrongly repeated "again" would
    // satisfy a count.
    harness->runUntil([&] {
        for (auto& p : packets())
            if (p.action() == WSAction::engineComplete && p.value("message") == "second") return true;
        return false;
    });
    harness->runUntil([&] { return notices->of("taskCompleted").size() >= 2; });
    // Gives a surplus notice the chance to arrive before the counting starts.
    harness->pump();
    std::size_t completes = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (auto& p : packets()) completes += p.action() == WSAction::engineComplete;
    EXPECT_EQ(completes, 2u);
    EXPECT_EQ(notices->of("taskCompleted").size(), 2u);
    std::size_t ends = 0;
    for (auto& live : notices->of("liveActivity")) ends += live.event == "end";
    // Updates close together may be gathered into one.
    EXPECT_GE(ends, 1u);
    EXPECT_LE(ends, 2u);
}

// Questions that come faster than the user answers each reach the phone;
// their push and Live Activity update come once until the user answers.
TEST_F(EngineSessionsTest, QuestionsBeforeAnAnswerArePushedOnce) {
    // Requests R0 to R29 are written without a pause. The script then reads a single
    // control_response before it asks "LAST", so the last question cannot overtake the user's
    // answer.
    std::string steps = R"({"expect":{"type":"user"}})";
    for (int i = 0; i < 30; ++i)
        steps += R"(,{"emit":{"type":"control_request","request_id":"R)" + std::to_string(i) +
                 R"(","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}})";
    steps += R"(,{"expect":{"type":"control_response"}},
               {"emit":{"type":"control_request","request_id":"LAST",
                        "request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"pwd"}}}},
               {"waitEof":true})";
    home.install(".local/bin/claude", scenario(R"({"steps":[)" + steps + "]}"));
    startDaemon();
    home.makeFolder("project");
    send(WSPacket(WSAction::engineCreate, WSPacket::Payload{{"path", "~/project"},
                                                            {"engineType", "claude"},
                                                            {"permissionMode", "safe"},
                                                            {"message", "go"},
                                                            {"workspaceId", "ws-1"}}));
    // All thirty questions must come through; only the notices about them are held down.
    auto asks = waitFor(WSAction::engineAskUser, 30);
    auto id = std::string(*asks.at(0).value("sessionId"));
    sessionIds.push_back(id);
    harness->pump();
    EXPECT_EQ(notices->of("needsInput").size(), 1u);
    std::size_t waiting = 0;
    for (auto& live : notices->of("liveActivity")) waiting += live.event == "update";
    // Only an upper bound: the test does not insist that the update has already been given.
    EXPECT_LE(waiting, 1u);

    // An answer, and the next question is pushed again.
    send(
        WSPacket(WSAction::engineUserResponse,
                 WSPacket::Payload{
                     {"sessionId", id}, {"answer", "Allow"}, {"engineType", "claude"}, {"permissionRequestId", "R0"}}));
    // 30 earlier questions plus "LAST". Only R0 was answered and 29 are still open, so one answer
    // is enough to allow the next push.
    waitFor(WSAction::engineAskUser, 31);
    harness->runUntil([&] { return notices->of("needsInput").size() >= 2; });
    EXPECT_EQ(notices->of("needsInput").size(), 2u);
}

// The phone may write as soon as it has the session id, while the prompt from the create is
// perhaps still on its way to the CLI. The script never answers, so its input shows nothing but
// the order of delivery.
TEST_F(EngineSessionsTest, TheFirstPromptGoesAheadOfAMessageSentRightAfterTheReply) {
    auto fake = home.install(".local/bin/claude", scenario(R"({"steps":[{"waitEof":true}]})"));
    startDaemon();
    home.makeFolder("project");
    // The order depends on timing, so one good run proves little. The run number in each text
    // keeps a line of an earlier run from being taken for this one; whole strings are compared, so
    // "first-1" does not match "first-10".
    for (int run = 0; run < 100; ++run) {
        auto first = "first-" + std::to_string(run);
        auto second = "second-" + std::to_string(run);
        auto id = create({{"path", "~/project"}, {"engineType", "claude"}, {"message", first}});
        send(WSPacket(WSAction::engineMessage,
                      WSPacket::Payload{{"sessionId", id}, {"message", second}, {"engineType", "claude"}}));
        harness->runUntil(
            [&] {
                auto prompts = claudePrompts(fake);
                return std::find(prompts.begin(), prompts.end(), second) != prompts.end();
            },
            bexil::testing::scaled(20s));
        harness->pump();
        auto prompts = claudePrompts(fake);
        auto a = std::find(prompts.begin(), prompts.end(), first);
        auto b = std::find(prompts.begin(), prompts.end(), second);
        // Also fails when the first prompt never arrived: `a` is then the end of the list, which
        // is not less than `b`.
        ASSERT_LT(a, b) << "run " << run;
        // Each run ends its session before the next begins, so the count after the loop must be
        // zero.
        send(WSPacket(WSAction::engineClose, WSPacket::Payload{{"sessionId", id}, {"engineType", "claude"}}));
        waitFor(WSAction::engineClose, 1, id);
    }
    EXPECT_EQ(harness->run(agentServices->registry()->sessionCount()), 0u);
}

// These CLIs need a handshake before they take a prompt. "two" and "three" are sent without
// waiting for it, so the driver has to keep them behind "one" until the session is open.
TEST_F(EngineSessionsTest, CodexAndGeminiKeepPromptsInArrivalOrderWhileOpening) {
    // A rule answers a line that matches "when", and "$last.id" stands for that line's id: a
    // "turn/start" with id 3 gets a reply with id 3 and the turn "tu-3". No rule reports a turn as
    // completed, so the later prompts go out with the first turn still open.
    auto codex = home.install(".local/bin/codex", scenario(R"({"steps":[{"serve":true}],"rules":[
        {"when":{"method":"initialize"},"emit":[{"id":"$last.id","result":{}}]},
        {"when":{"method":"thread/start"},"emit":[{"id":"$last.id","result":{"thread":{"id":"th-1"}}}]},
        {"when":{"method":"turn/start"},"emit":[{"id":"$last.id","result":{"turn":{"id":"tu-${last.id}"}}}]},
        {"when":{"method":"turn/interrupt"},"emit":[{"id":"$last.id","result":{}}]}]})"));
    auto gemini = home.install(".local/bin/gemini", scenario(R"({"steps":[{"serve":true}],"rules":[
        {"when":{"method":"initialize"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{"protocolVersion":1}}]},
        {"when":{"method":"authenticate"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]},
        {"when":{"method":"session/new"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{"sessionId":"s-1"}}]},
        {"when":{"method":"session/set_mode"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]},
        {"when":{"method":"session/prompt"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]}]})"));
    startDaemon();
    home.makeFolder("project");
    struct Case {
        const char* engine;
        FakeAgent* fake;
        const char* method;
    };
    // The engines differ in the method that carries a prompt; the order expected is the same.
    for (auto c : {Case{"codex", &codex, "turn/start"}, Case{"gemini", &gemini, "session/prompt"}}) {
        SCOPED_TRACE(c.engine);
        auto id = create({{"path", "~/project"}, {"engineType", c.engine}, {"message", "one"}});
        send(WSPacket(WSAction::engineMessage,
                      WSPacket::Payload{{"sessionId", id}, {"message", "two"}, {"engineType", c.engine}}));
        send(WSPacket(WSAction::engineMessage,
                      WSPacket::Payload{{"sessionId", id}, {"message", "three"}, {"engineType", c.engine}}));
        // Keeps only the prompt requests and skips the handshake lines. Codex puts the content
        // list in "input", Gemini in "prompt"; the text is read from the first entry.
        auto texts = [&] {
            Strings out;
            for (auto& line : c.fake->stdinLines()) {
                auto parsed = json::parse(line).as_object();
                if (parsed.contains("method") && parsed.at("method") == c.method) {
                    auto& params = parsed.at("params").as_object();
                    auto& list = params.contains("input") ? params.at("input") : params.at("prompt");
                    out.emplace_back(list.as_array().at(0).at("text").as_string());
                }
            }
            return out;
        };
        harness->runUntil([&] { return texts().size() >= 3; }, bexil::testing::scaled(20s));
        // The wait ends at three or more, so this comparison also catches a prompt that was sent
        // twice.
        EXPECT_EQ(texts(), (Strings{"one", "two", "three"}));
        send(WSPacket(WSAction::engineClose, WSPacket::Payload{{"sessionId", id}, {"engineType", c.engine}}));
        waitFor(WSAction::engineClose, 1, id);
    }
}

// Each engine asks in its own protocol, but the phone sees one kind of question and answers with
// the label of an option. The test follows that label back to the decision each CLI reads.
TEST_F(EngineSessionsTest, PermissionRequestsOfEachEngineRoundTripIncludingAlwaysAllow) {
    // R2 asks for the same tool with another command. After "Always Allow Bash" it must be
    // answered without the phone, and the script reaches its result only once both answers are in.
    auto claude = home.install(".local/bin/claude", scenario(R"({"steps":[
        {"expect":{"type":"user"}},
        {"emit":{"type":"control_request","request_id":"R1",
                 "request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}},
        {"expect":{"type":"control_response"}},
        {"emit":{"type":"control_request","request_id":"R2",
                 "request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"pwd"}}}},
        {"expect":{"type":"control_response"}},
        {"emit":{"type":"result","result":"ran both"}},
        {"waitEof":true}]})"));
    // The turn completes only when a line with id 50 comes back, so the completion shows that the
    // approval reached the CLI.
    auto codex = home.install(".local/bin/codex", scenario(R"({"steps":[{"serve":true}],"rules":[
        {"when":{"method":"initialize"},"emit":[{"id":"$last.id","result":{}}]},
        {"when":{"method":"thread/start"},"emit":[{"id":"$last.id","result":{"thread":{"id":"th-1"}}}]},
        {"when":{"method":"turn/start"},"emit":[{"id":"$last.id","result":{"turn":{"id":"tu-1"}}},
          {"id":50,"method":"item/commandExecution/requestApproval","params":{"command":"ls","cwd":"/tmp"}}]},
        {"when":{"id":50},"emit":[{"method":"turn/completed","params":{"turn":{"status":"completed"}}}]}]})"));
    // The prompt's result follows the permission request at once, without waiting for the answer.
    // Completion therefore proves nothing about the answer here; the lines the CLI read do.
    auto gemini = home.install(".local/bin/gemini", scenario(R"({"steps":[{"serve":true}],"rules":[
        {"when":{"method":"initialize"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{"protocolVersion":1}}]},
        {"when":{"method":"authenticate"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]},
        {"when":{"method":"session/new"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{"sessionId":"s-1"}}]},
        {"when":{"method":"session/set_mode"},"emit":[{"jsonrpc":"2.0","id":"$last.id","result":{}}]},
        {"when":{"method":"session/prompt"},"emit":[
          {"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{
             "toolCallId":"shell-1","title":"Run ls"}}},
          {"jsonrpc":"2.0","id":"$last.id","result":{}}]}]})"));
    startDaemon();
    home.makeFolder("project");

    struct Case {
        const char* engine;
        FakeAgent* fake;
        const char* answer;
        const char* expectedRequestId;
    };
    // The request ids travel to the phone as text, although Codex and Gemini send them as the
    // numbers 50 and 7.
    for (auto c : {Case{"claude", &claude, "Always Allow Bash", "R1"}, Case{"codex", &codex, "Allow for Session", "50"},
                   Case{"gemini", &gemini, "Always Allow", "7"}}) {
        SCOPED_TRACE(c.engine);
        auto id =
            create({{"path", "~/project"}, {"engineType", c.engine}, {"message", "go"}, {"permissionMode", "safe"}});
        auto asks = waitFor(WSAction::engineAskUser, 1, id);
        ASSERT_EQ(asks.size(), 1u);
        EXPECT_EQ(asks[0].value("isPermission"), "true");
        EXPECT_EQ(asks[0].value("permissionRequestId"), c.expectedRequestId);
        EXPECT_EQ(asks[0].value("engineType"), c.engine);
        send(WSPacket(WSAction::engineUserResponse, WSPacket::Payload{{"sessionId", id},
                                                                      {"answer", c.answer},
                                                                      {"engineType", c.engine},
                                                                      {"permissionRequestId", c.expectedRequestId}}));
        // What the agent got back.
        auto answers = [&] {
            Strings out;
            for (auto& line : c.fake->stdinLines()) {
                auto parsed = json::parse(line).as_object();
                // `engine` is a char pointer, so it is compared with a std::string to compare the
                // text and not the address. Claude's decision lies two "response" levels deep.
                if (c.engine == std::string("claude") && parsed.at("type") == "control_response")
                    out.emplace_back(parsed.at("response").at("response").at("behavior").as_string());
                // A line with both "id" and "result" is a reply to something the CLI asked. The
                // driver's own requests have an id but no result and are skipped.
                if (c.engine != std::string("claude") && parsed.contains("result") && parsed.contains("id"))
                    out.emplace_back(json::serialize(parsed.at("result")));
            }
            return out;
        };
        // Claude gets two answers, one from the user and one from the remembered rule; the others
        // ask only once.
        std::size_t expected = c.engine == std::string("claude") ? 2 : 1;
        harness->runUntil([&] { return answers().size() >= expected; }, bexil::testing::scaled(20s));
        harness->pump();
        // The answered question is no longer replayed.
        EXPECT_FALSE(book->sessionLastEvent.count(id) && book->sessionLastEvent.at(id).id() == asks[0].id());
        // Still the one question from before: the answer to R2 came without a second packet.
        EXPECT_EQ(packets(WSAction::engineAskUser, id).size(), 1u);
        auto given = answers();
        harness->runUntil([&] { return !packets(WSAction::engineComplete, id).empty(); }, bexil::testing::scaled(20s));
        if (c.engine == std::string("claude")) {
            // The second Bash call went through without asking.
            EXPECT_EQ(given, (Strings{"allow", "allow"}));
            // Payload values are strings, so the list of questions is JSON text inside the packet
            // and has to be parsed again.
            auto questions = json::parse(*asks[0].value("questions")).as_array();
            EXPECT_EQ(questions.at(0).at("options"), (json::array{"Allow", "Always Allow Bash", "Deny"}));
            // The question shows the tool's name and, on the next line, the command it wants to
            // run.
            EXPECT_EQ(questions.at(0).at("question"), "\xF0\x9F\x94\xA7 Bash\nls");
        } else if (c.engine == std::string("codex")) {
            EXPECT_EQ(given, Strings{R"({"decision":"acceptForSession"})"});
            // What was cached for the approval must be dropped once it is answered.
            EXPECT_TRUE(book->codexApprovalTypeCache.empty());
        } else {
            EXPECT_EQ(given, Strings{R"({"outcome":{"outcome":"selected","optionId":"proceed_always"}})"});
        }
        send(WSPacket(WSAction::engineClose, WSPacket::Payload{{"sessionId", id}, {"engineType", c.engine}}));
        waitFor(WSAction::engineClose, 1, id);
    }
    // Answers stay out of the debug log.
    EXPECT_EQ(harness->daemon->state().debugLog().find("Allow for Session"), std::string::npos);
}

// Both scripts ignore SIGINT, so the process outlives the interrupt, and ending it is left to the
// close.
TEST_F(EngineSessionsTest, InterruptReachesTheAgentAndCloseIsAlwaysAnsweredWithTheProcessGone) {
    auto claude = home.install(".local/bin/claude", scenario(R"({"signals":{"SIGINT":"ignore"},"steps":[
        {"expect":{"type":"user"}},{"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}}},
        {"waitEof":true}]})"));
    // No rule answers "thread/start", so Codex never gets a thread. The interrupt comes while
    // there is no turn to cancel by request, and the signal is expected instead.
    auto codex =
        home.install(".local/bin/codex", scenario(R"({"signals":{"SIGINT":"ignore"},"steps":[{"serve":true}],"rules":[
        {"when":{"method":"initialize"},"emit":[{"id":"$last.id","result":{}}]}]})"));
    startDaemon();
    home.makeFolder("project");
    struct Case {
        const char* engine;
        FakeAgent* fake;
    };
    for (auto c : {Case{"claude", &claude}, Case{"codex", &codex}}) {
        SCOPED_TRACE(c.engine);
        auto id = create({{"path", "~/project"}, {"engineType", c.engine}, {"message", "go"}});
        // Once the CLI has read a line it is surely running its script; a signal sent earlier
        // could hit a process that does not record it yet.
        harness->runUntil([&] { return !c.fake->stdinLines().empty(); }, bexil::testing::scaled(20s));
        send(WSPacket(WSAction::engineInterrupt, WSPacket::Payload{{"sessionId", id}}));
        harness->runUntil([&] { return !c.fake->signals().empty(); }, bexil::testing::scaled(20s));
        // Exactly one signal, checked before the close can add others.
        EXPECT_EQ(c.fake->signals(), Strings{"SIGINT"});

        // Without "engineType" the close still finds and ends the session.
        WSPacket close(WSAction::engineClose, WSPacket::Payload{{"sessionId", id}});
        send(close);
        auto closes = waitFor(WSAction::engineClose, 1, id);
        // The reply repeats the request's id and adds nothing to its payload, so the phone can
        // match it even for a session it named without an engine.
        EXPECT_EQ(closes.at(0).id(), close.id());
        EXPECT_EQ(closes.at(0).payload(), (WSPacket::Payload{{"sessionId", id}}));
        // The reply alone does not show that the process has ended, so its recorded exit is
        // awaited separately.
        harness->runUntil([&] { return !c.fake->events("exit").empty(); }, bexil::testing::scaled(20s));
        EXPECT_EQ(harness->run(agentServices->registry()->sessionCount()), 0u);
    }
    // A close for an id that was never registered is answered in the same way, so a phone with an
    // outdated list is not left waiting.
    WSPacket unknown(WSAction::engineClose, WSPacket::Payload{{"sessionId", "NOT-A-SESSION"}});
    send(unknown);
    EXPECT_EQ(waitFor(WSAction::engineClose, 1, "NOT-A-SESSION").at(0).id(), unknown.id());
}

// The script exits with 1 after some text and writes no result line, so the end of the process is
// the only sign that the turn is over.
TEST_F(EngineSessionsTest, ACliThatDiesMidTurnEndsTheSessionWithoutClaimingCompletion) {
    home.install(".local/bin/claude", scenario(R"({"steps":[
        {"expect":{"type":"user"}},{"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"half"}]}}},
        {"exit":1}]})"));
    startDaemon();
    home.makeFolder("project");
    auto id = create({{"path", "~/project"}, {"engineType", "claude"}, {"message", "go"}, {"workspaceId", "ws-9"}});
    auto errors = waitFor(WSAction::engineError, 1, id);
    EXPECT_EQ(errors.at(0).value("error"), "Session ended");
    EXPECT_EQ(errors.at(0).value("workspaceId"), "ws-9");
    EXPECT_TRUE(packets(WSAction::engineComplete, id).empty());
    // The error is also what the book keeps as the session's last event.
    EXPECT_EQ(book->sessionLastEvent.at(id).action(), WSAction::engineError);
    harness->runUntil([&] { return !notices->of("push").empty(); });
    // The push has come by now; another pump gives a wrong completion notice time to show up
    // before its absence is checked.
    harness->pump();
    EXPECT_TRUE(notices->of("taskCompleted").empty());
    // Looks at the wording of every notice and not just its kind, since a failure could still be
    // announced with a text that says "completed".
    for (auto& n : notices->all()) {
        EXPECT_EQ(n.body.find("completed"), std::string::npos) << n.kind;
        if (n.alert) {
            EXPECT_EQ(n.alert->at("body").find("completed"), std::string::npos) << n.kind;
        }
    }
    EXPECT_EQ(notices->of("push").at(0).body, "Session ended");
    auto live = notices->of("liveActivity");
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.back().event, "end");
    // The activity ends as it does after a success; the status is what tells the two apart.
    EXPECT_EQ(live.back().state.at("status"), "error");
}

// The create is answered with a session before the thread is refused, so the refusal can no longer
// be its reply. It arrives as an engine error, with the CLI's own message unchanged.
TEST_F(EngineSessionsTest, ACodexTurnThatCannotStartEndsWithItsReason) {
    home.install(".local/bin/codex", scenario(R"({"steps":[{"serve":true}],"rules":[
        {"when":{"method":"initialize"},"emit":[{"id":"$last.id","result":{}}]},
        {"when":{"method":"thread/start"},"emit":[{"id":"$last.id","error":{"code":-32000,"message":"quota exceeded"}}]}]})"));
    startDaemon();
    home.makeFolder("project");
    auto id = create({{"path", "~/project"}, {"engineType", "codex"}, {"message", "go"}, {"workspaceId", "ws-2"}});
    auto errors = waitFor(WSAction::engineError, 1, id);
    EXPECT_EQ(errors.at(0).value("error"), "quota exceeded");
    EXPECT_EQ(errors.at(0).value("engineType"), "codex");
    EXPECT_TRUE(packets(WSAction::engineComplete, id).empty());
    harness->runUntil([&] { return !notices->of("liveActivity").empty(); });
    EXPECT_EQ(notices->of("liveActivity").back().alert->at("body"), "Agent task failed");
}

// Here the failure comes early enough to be the reply: a plain error under the request's id and no
// session. create() would count that as a test failure, so the packets are searched directly.
TEST_F(EngineSessionsTest, AStartThatFailsAnswersThePhoneWithAnError) {
    // No agent CLI is installed: every launch fails.
    startDaemon();
    home.makeFolder("project");
    for (auto engine : {"claude", "codex"}) {
        SCOPED_TRACE(engine);
        WSPacket request(WSAction::engineCreate,
                         WSPacket::Payload{{"path", "~/project"}, {"engineType", engine}, {"message", "go"}});
        send(request);
        // Gives a copy, because packets() builds a new list on each call.
        auto error = [&]() -> std::optional<WSPacket> {
            for (auto& p : packets())
                if (p.id() == request.id() && p.action() == WSAction::error) return p;
            return std::nullopt;
        };
        harness->runUntil([&] { return error().has_value(); }, bexil::testing::scaled(20s));
        // Only checks that there is some text; its wording is left open.
        EXPECT_FALSE(error()->value("message").value_or("").empty());
    }
    // The first prompt never reached a log line.
    EXPECT_NE(harness->daemon->state().debugLog().find("engineCreate error: "), std::string::npos);
}

// The create has no first message, so the scan is the only slow work it starts.
TEST_F(EngineSessionsTest, TheSlashCommandScanOfACreateHoldsBackNoOtherPacket) {
    home.install(".local/bin/claude", scenario(R"({"steps":[{"waitEof":true}]})"));
    startDaemon();
    home.makeFolder("project");
    EXPECT_TRUE(pongWhileAScanWaits(
        WSPacket(WSAction::engineCreate, WSPacket::Payload{{"path", "~/project"}, {"engineType", "claude"}})))
        << "the ping waited for the scan";
    // The reply must come as well, but whether it comes before or after the pong is left open.
    waitFor(WSAction::engineCreate);
}

// No CLI is installed, as the scan reads only files. The slow file lies in the home's command
// folder and not in the project, so a request for a project must cover the home's commands too.
TEST_F(EngineSessionsTest, TheSlashCommandScanAPhoneAsksForHoldsBackNoOtherPacket) {
    startDaemon();
    auto project = home.makeFolder("project");
    EXPECT_TRUE(
        pongWhileAScanWaits(WSPacket(WSAction::slashCommandsRequest, WSPacket::Payload{{"path", project.string()}})))
        << "the ping waited for the scan";
}

// A generic CLI has no protocol that reports the end of a turn, so its exit code decides. Any code
// but 0 in these cases must give an error and no completion.
TEST_F(EngineSessionsTest, AGenericRunThatFailsEndsAsAFailure) {
    startDaemon();
    home.makeFolder("project");
    struct Case {
        const char* name;
        int exit;  // < 0: no CLI installed
        const char* error;
    };
    for (auto c :
         {Case{"exits 3", 3, "The agent exited with code 3"}, Case{"exits 1", 1, "The agent exited with code 1"},
          Case{"not installed", -1, "The agent exited with code 127"}}) {
        SCOPED_TRACE(c.name);
        // Removes the script of the previous case, so the last case finds no CLI at all. In the
        // first pass there is nothing to remove, which remove() reports by returning false.
        std::filesystem::remove(home.path() / ".local/bin/aider");
        // The exit code is added to the end of the script: 3 gives `"exit":3}`. The case with -1
        // installs nothing and expects 127, the code a shell gives for a command it cannot find.
        if (c.exit >= 0)
            home.install(".local/bin/aider", scenario(R"({"steps":[{"emit":"cannot reach the model"}],"exit":)" +
                                                      std::to_string(c.exit) + "}"));
        // Notices of earlier cases stay in the list. Without this count the wait would end at once
        // and the checks would read the end of the case before.
        auto before = notices->of("liveActivity").size();
        auto id = create({{"path", "~/project"}, {"engineType", "aider"}, {"message", "go"}, {"workspaceId", "ws-4"}});
        auto errors = waitFor(WSAction::engineError, 1, id);
        EXPECT_EQ(errors.at(0).value("error"), c.error);
        EXPECT_EQ(errors.at(0).value("sessionId"), id);
        EXPECT_TRUE(packets(WSAction::engineComplete, id).empty());
        harness->runUntil([&] { return notices->of("liveActivity").size() > before; });
        // Copied out, because the list that of() returns is gone after this statement.
        auto live = notices->of("liveActivity").back();
        EXPECT_EQ(live.event, "end");
        EXPECT_EQ(live.state.at("status"), "error");
        EXPECT_EQ(live.alert->at("body"), "Agent task failed");
    }
}

// Follows one activity past its end: the first completion closes it, and later turns of the same
// session must not bring it back.
TEST_F(EngineSessionsTest, LiveActivityThrottlesToolUpdatesAndEndsOnce) {
    // Two tool calls in the first turn test the throttle; the later turns hold a tool call, a
    // question and results, each of which would give an update if the activity were still open.
    auto fake = home.install(".local/bin/claude", scenario(R"({"steps":[
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"a"}}]}}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"plain words"}]}}},
        {"emit":{"type":"result","result":"turn one"}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"b"}}]}}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion",
                 "input":{"questions":[{"question":"Which file?","header":"File","options":[{"label":"a"}]}]}}]}}},
        {"emit":{"type":"result","result":"Waiting"}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"text","text":"picked"}]}}},
        {"emit":{"type":"result","result":"Done"}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"pwd"}}]}}},
        {"emit":{"type":"result","result":"Again"}},
        {"waitEof":true}]})"));
    startDaemon();
    home.makeFolder("project");
    // Created without a message, so the script stays at its first expect until the test sends
    // "one".
    auto id = create({{"path", "~/project"}, {"engineType", "claude"}, {"workspaceId", "ws-7"}});
    auto message = [&](const std::string& text) {
        send(WSPacket(WSAction::engineMessage,
                      WSPacket::Payload{{"sessionId", id}, {"message", text}, {"engineType", "claude"}}));
    };
    // Turn one: two tool activities within the same instant, one update.
    message("one");
    waitFor(WSAction::engineComplete, 1, id);
    // The virtual clock stands still during the turn, so Bash and Read are 0 s apart. Bash gives
    // the one update, shown as "Running", and Read is held back.
    auto live = notices->of("liveActivity");
    ASSERT_GE(live.size(), 1u);
    EXPECT_EQ(live[0].state.at("status"), "running");
    EXPECT_EQ(live[0].state.at("currentTool"), "Running");
    EXPECT_EQ(live[0].workspaceId, "ws-7");
    // Its completion ended the activity.
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[1].event, "end");
    harness->pump();
    // The end drops the session's workspace, its last push time and its start time. A leftover
    // entry would keep state for an activity that no longer exists.
    EXPECT_FALSE(book->sessionWorkspaceId.count(id));
    EXPECT_FALSE(book->lastLAPushTime.count(id));
    EXPECT_FALSE(book->sessionStartTimes.count(id));

    // After the end nothing updates the activity any more.
    harness->clock.advance(5s);
    // The 5 s that have passed are longer than the 4 s throttle, so silence from here on is due to
    // the ended activity and not to the throttle.
    message("two");
    waitFor(WSAction::engineAskUser, 1, id);
    send(WSPacket(WSAction::engineUserResponse,
                  WSPacket::Payload{{"sessionId", id}, {"answer", "a"}, {"engineType", "claude"}}));
    // Counted from the start of the session: one more completion after that of turn one.
    waitFor(WSAction::engineComplete, 2, id);
    // Still the update and the end from turn one; the tool call, the question and the results
    // since then added nothing.
    EXPECT_EQ(notices->of("liveActivity").size(), 2u);
}

// The test sets the pace: each expect holds the next tool call until a prompt is sent, so the
// clock can be moved between calls. The question follows the last tool call without such a stop
// and falls in the same instant.
TEST_F(EngineSessionsTest, ToolUpdatesWaitFourSecondsButQuestionsGoAtOnce) {
    auto fake = home.install(".local/bin/claude", scenario(R"({"steps":[
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"a"}}]}}},
        {"expect":{"type":"user"}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Grep","input":{"query":"x"}}]}}},
        {"emit":{"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion",
                 "input":{"questions":[{"question":"Which file?","header":"File","options":[{"label":"a"}]}]}}]}}},
        {"emit":{"type":"result","result":"Waiting"}},
        {"waitEof":true}]})"));
    startDaemon();
    home.makeFolder("project");
    auto id = create({{"path", "~/project"}, {"engineType", "claude"}, {"workspaceId", "ws-7"}});
    // `outputs` is the session's total so far. Waiting for the tool's output line makes sure that
    // the call was handled at the present virtual time, before the clock moves on.
    auto step = [&](const std::string& text, std::size_t outputs) {
        send(WSPacket(WSAction::engineMessage,
                      WSPacket::Payload{{"sessionId", id}, {"message", text}, {"engineType", "claude"}}));
        waitFor(WSAction::engineOutput, outputs, id);
        harness->pump();
    };
    // The steps of 3 s and 1 s below fit only this value, so a changed throttle fails here first.
    EXPECT_EQ(AgentSessionBook::laPushThrottle, 4.0);
    // The greeting is the first output; each step adds one tool line.
    step("one", 2);
    harness->clock.advance(3s);
    step("two", 3);
    EXPECT_EQ(notices->of("liveActivity").size(), 1u);  // 3 s after the first: held back
    harness->clock.advance(1s);
    // Now 4 s after the first update, exactly the limit, and it goes out. The time runs from the
    // last update sent; counted from the one held back 1 s ago, this one would be held back too.
    step("three", 4);
    waitFor(WSAction::engineAskUser, 1, id);
    harness->pump();
    auto live = notices->of("liveActivity");
    // Bash at 0 s, Grep at 4 s and the question at 4 s. Read, held back at 3 s, is dropped and not
    // sent later, so the second record already shows "Searching".
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[1].state.at("currentTool"), "Searching");
    // The question comes 0 s after the Grep update and still goes out: the throttle does not apply
    // to questions.
    EXPECT_EQ(live[2].state.at("status"), "waiting");
    EXPECT_EQ(live[2].state.at("currentTool"), "Needs input");
    EXPECT_EQ(live[2].alert->at("body"), "Your agent needs input");
    // The stored time is that of the last push sent, 4 s after the first, on the harness's virtual
    // clock.
    EXPECT_EQ(book->lastLAPushTime.at(id), harness->clock.now());
}

}  // namespace
}  // namespace bexil::orchestration
