/*
 * Drives a GenericCLIEngine, which starts one CLI process per prompt, against fake executables
 * that record their arguments, environment and signals. The fixture builds the engine with a path
 * finder, a real process launcher and callbacks that append to plain vectors, and the tests
 * compare those vectors with what the fake recorded. An engine must be started before it takes
 * prompts, and a new prompt replaces the child still running. The last groups of tests call the
 * static helpers for prompt cleaning and output filtering directly, and then check that path
 * lookups run on a separate executor without upsetting the order of prompts.
 */
#include "daemon/agents/GenericCLIEngine.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon/agents/AgentDetector.hpp"
#include "daemon/agents/EscapeSequences.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/fake-agents/EventLoop.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"
#include "support/Eventually.hpp"

namespace bexil::agents {
namespace {

namespace json = boost::json;
using testing::awaitOn;
using testing::FakeAgent;
using testing::FakeAgentHome;
using testing::runUntil;

// Answers from a map that tests fill in. A type without an entry counts as not found, which sends
// the engine down its env route.
class StubPathFinder final : public AgentPathFinder {
public:
    std::optional<std::string> findPath(AIEngineType type) override {
        // Counted before the lookup, so misses are included; a count of zero means the engine did
        // not even ask.
        ++calls;
        auto it = paths.find(type);
        if (it == paths.end()) return std::nullopt;
        return it->second;
    }
    std::map<AIEngineType, std::string> paths;
    int calls = 0;
};

// Answers on whichever thread asks; the first answer takes a while.
class SlowFirstPathFinder final : public AgentPathFinder {
public:
    explicit SlowFirstPathFinder(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> findPath(AIEngineType) override {
        bool first = false;
        {
            // The lock covers only the bookkeeping. The sleep below happens after it is released,
            // so the test can call threads() during the slow lookup without being held up.
            std::lock_guard lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
            first = threads_.size() == 1;
        }
        if (first) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return path_;
    }
    // Returns a copy made under the lock, since lookups may still be adding to the list on another
    // thread.
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    const std::string path_;
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// Keeps the callbacks' results in vectors of the fixture. The lambdas capture this, so the engine
// may not call them once the fixture is gone.
class GenericCLIEngineTest : public ::testing::Test {
protected:
    // Creates an engine with its callbacks attached but does not start it, so a test can also look
    // at the time before start().
    std::shared_ptr<GenericCLIEngine> make(AIEngineType type, PermissionMode mode = PermissionMode::dangerous,
                                           std::optional<std::string> apiKey = std::nullopt,
                                           std::string command = "cmd", AgentPathFinder* finder = nullptr) {
        home.makeFolder("proj");
        // The folder is passed as ~/proj; a test below checks that the child really runs in proj
        // under the fake home. Without a finder of its own, a test gets the stub.
        auto engine = GenericCLIEngine::create(
            "E-1", type, "~/proj", command, apiKey, mode,
            GenericCLIEngine::Dependencies{io.get_executor(), launcher, finder ? *finder : paths, hostEnv, tools});
        awaitOn(io, engine->setCallbacks([this](const std::string& t) { outputs.push_back(t); },
                                         [this](const std::string& t) { completions.push_back(t); }));
        // Flattens a report into one string, model, input, output and window, so that "gemini 3 4
        // 1000000" can be compared at once.
        awaitOn(io, engine->setStatusUpdateHandler([this](const std::string& m, std::int64_t i, std::int64_t o,
                                                          std::int64_t w) {
            statuses.push_back(m + " " + std::to_string(i) + " " + std::to_string(o) + " " + std::to_string(w));
        }));
        return engine;
    }

    // Installs a fake under the type's usual executable name and tells the stub where it is. A
    // type without such a name gets custom-tool. Calling it again for a type replaces the stub's
    // path, which the launch failure test uses.
    FakeAgent installCli(AIEngineType type, const std::string& scenario = R"({"exit":0})") {
        std::string name(executableName(type).value_or("custom-tool"));
        auto fake = home.install(".local/bin/" + name, json::parse(scenario));
        paths.paths[type] = fake.path().string();
        return fake;
    }

    // completionsAfter is the total since the vector was last cleared, not the number still to
    // come: a second prompt in the same test passes 2. On a timeout the ASSERT only leaves this
    // helper, and the calling test goes on to its own checks.
    void prompt(std::shared_ptr<GenericCLIEngine>& engine, const std::string& text, std::size_t completionsAfter) {
        awaitOn(io, engine->sendMessage(text));
        ASSERT_TRUE(runUntil(io, [&] { return completions.size() >= completionsAfter; }));
    }

    boost::asio::io_context io;
    FakeAgentHome home;
    HostEnvironment hostEnv = home.environment({{"DAEMON_VAR", "kept"}});
    PosixProcessLauncher launcher;
    StubPathFinder paths;
    ToolPaths tools;
    std::vector<std::string> outputs, completions, statuses;
};

TEST_F(GenericCLIEngineTest, CommandLinePerEngineAndPermissionMode) {
    using T = AIEngineType;
    using M = PermissionMode;
    struct Case {
        T type;
        M mode;
        std::vector<std::string> args;
    };
    const std::string p = "fix the bug";
    // Aider and Gemini appear in both modes because their arguments differ; the others are listed
    // in one mode each. Copilot also takes its own name as the first argument, ahead of the --
    // that separates the prompt.
    std::vector<Case> cases{
        {T::aider, M::safe, {"--message", p, "--no-auto-commits", "--no-git"}},
        {T::aider, M::dangerous, {"--message", p}},
        {T::gemini, M::safe, {"-p", p, "--output-format", "stream-json", "--approval-mode", "auto_edit"}},
        {T::gemini, M::dangerous, {"-p", p, "--output-format", "stream-json", "--yolo"}},
        {T::amp, M::safe, {"--prompt", p}},
        {T::cline, M::dangerous, {"--prompt", p}},
        {T::copilot, M::safe, {"copilot", "--", p}},
        {T::cursor, M::safe, {"--", p}},
        {T::windsurf, M::dangerous, {"--", p}},
        {T::custom, M::dangerous, {"--", p}},
    };
    for (auto& c : cases) {
        // The fixture is shared by the cases, and prompt() waits for a total of one.
        completions.clear();
        auto fake = installCli(c.type);
        auto engine = make(c.type, c.mode);
        awaitOn(io, engine->start());
        // The dashes and blanks around the text must be gone from the arguments: "-- \t-fix the
        // bug  \t" becomes "fix the bug", so the prompt cannot be taken for an option.
        prompt(engine, "-- \t-fix the bug  \t", 1);
        std::vector<std::string> expected{fake.path().string()};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(fake.argv(), expected) << rawValue(c.type);
        EXPECT_EQ(fake.workingDirectory(), (home.path() / "proj").string());
        EXPECT_EQ(completions, std::vector<std::string>{""});
    }
}

TEST_F(GenericCLIEngineTest, EnvironmentPutsToolFoldersFirstAndPassesOnlyTheEnginesKey) {
    home.makeFolder(".cargo/bin");
    // Together with v20.10.0 this tests the order of versions. They must be compared as numbers,
    // newest first; compared as text, v9.1.0 would come before v20.10.0.
    home.makeFolder(".nvm/versions/node/v9.1.0/bin");
    home.makeFolder(".nvm/versions/node/v20.10.0/bin");
    home.makeFolder(".nvm/versions/node/v18.0.0");  // no bin: left out
    home.makeFolder(".local/share/fnm/node-versions/v21.0.0/installation/bin");
    auto gemini = installCli(AIEngineType::gemini);
    auto engine = make(AIEngineType::gemini, PermissionMode::dangerous, std::string("g-key"));
    awaitOn(io, engine->start());
    prompt(engine, "hi", 1);
    auto env = gemini.environment();
    auto h = home.path().string();
    // The CLI's own folder comes first: a Node manager keeps its node there.
    std::string front = gemini.path().parent_path().string() + ":";
    // These two folders belong to the machine running the test, not to the fake home, so the
    // expected PATH has to depend on whether they exist.
    if (std::filesystem::exists("/opt/homebrew/bin")) front += "/opt/homebrew/bin:";
    // The fake is installed in .local/bin, so this folder is expected twice: once as the CLI's own
    // folder and once as a regular tool folder.
    front += h + "/.local/bin:";
    if (std::filesystem::exists("/usr/local/bin")) front += "/usr/local/bin:";
    EXPECT_EQ(env["PATH"], front + h + "/.cargo/bin:" + h + "/.nvm/versions/node/v20.10.0/bin:" + h +
                               "/.nvm/versions/node/v9.1.0/bin:" + h +
                               "/.local/share/fnm/node-versions/v21.0.0/installation/bin:/usr/bin:/bin");
    EXPECT_EQ(env["HOME"], h);
    EXPECT_EQ(env["TERM"], "dumb");
    EXPECT_EQ(env["NO_COLOR"], "1");
    EXPECT_EQ(env["DAEMON_VAR"], "kept");
    // The key given to a Gemini engine reaches the child under this name.
    EXPECT_EQ(env["GOOGLE_API_KEY"], "g-key");

    auto aider = installCli(AIEngineType::aider);
    auto noKeyVariable = make(AIEngineType::aider, PermissionMode::dangerous, std::string("a-key"));
    awaitOn(io, noKeyVariable->start());
    prompt(noKeyVariable, "hi", 2);
    // Aider's child gets no variable for the key. The values are searched rather than the names,
    // so the key would be found under any name.
    for (auto& [k, v] : aider.environment()) EXPECT_NE(v, "a-key") << k;
}

TEST_F(GenericCLIEngineTest, UnfoundCliRunsThroughEnvByCommandName) {
    auto env = home.install("sys/fake-env", json::parse(R"({"exit":0})"));
    // Replaces the env tool with a fake, so that its arguments can be recorded. The stub knows no
    // path for aider, and the command name "aider" is then handed to env as its first argument.
    tools.env = env.path().string();
    auto engine = make(AIEngineType::aider, PermissionMode::safe, std::nullopt, "aider");
    awaitOn(io, engine->start());
    prompt(engine, "--rm -rf", 1);
    EXPECT_EQ(env.argv(), (std::vector<std::string>{env.path().string(), "aider", "--message", "rm -rf",
                                                    "--no-auto-commits", "--no-git"}));
}

TEST_F(GenericCLIEngineTest, PlainOutputIsCleanedAndEveryByteArrivesBeforeTheCompletion) {
    // The pauses let each write reach the engine as a chunk of its own. The second chunk has only
    // escapes and blanks and gives nothing. In the third, the word Warning drops the whole chunk,
    // "line one" included.
    installCli(AIEngineType::amp, R"({"steps":[
        {"emit": {"$text": "\u001b[1;32mDone\u001b[0m \u001b]0;title\u0007", "$raw": true}}, {"sleep": 0.05},
        {"emit": {"$text": " \u001b[2K\u001b[?25l  \n", "$raw": true}}, {"sleep": 0.05},
        {"emit": {"$text": "line one\nWarning: colours\n", "$stream": "stderr"}}, {"sleep": 0.2},
        {"emit": {"$text": "real error", "$stream": "stderr"}}, {"sleep": 0.2},
        {"flood": {"size": 300000, "chunk": 4096, "byte": "z", "end": "END"}}
      ]})");
    auto engine = make(AIEngineType::amp);
    awaitOn(io, engine->start());
    // Drops whatever start() has reported, so that the indices below count from the prompt.
    outputs.clear();
    prompt(engine, "go", 1);
    ASSERT_GE(outputs.size(), 3u);
    EXPECT_EQ(outputs[0], "Done");
    EXPECT_EQ(outputs[1], "real error");
    // How many reads the flood takes is not fixed, so the pieces are joined before comparing. A
    // missing END would mean that the completion overtook the last bytes.
    std::string tail;
    for (std::size_t i = 2; i < outputs.size(); ++i) tail += outputs[i];
    EXPECT_EQ(tail, std::string(300000, 'z') + "END");
    EXPECT_EQ(completions, std::vector<std::string>{""});
}

TEST_F(GenericCLIEngineTest, GeminiEventsBecomeOutputAndUsage) {
    // The assistant message is split across two writes and ends in \r\n, a line that is not JSON
    // passes as cleaned text, and the last result has no line end. The usage counts come once as
    // input and once as input_tokens.
    installCli(AIEngineType::gemini, R"({"steps":[
        {"emit": {"type": "init", "session_id": "s"}},
        {"emit": {"type": "message", "role": "user", "content": "echo"}},
        {"emit": {"$text": "{\"type\":\"message\",\"role\":\"assistant\",", "$raw": true}}, {"sleep": 0.05},
        {"emit": {"$text": "\"content\":\"Hel\",\"delta\":true}\r\n"}},
        {"emit": {"type": "message", "role": "assistant", "content": "lo"}},
        {"emit": {"type": "tool_use", "tool_name": "read_file", "parameters": {"file_path": "/a.txt"}}},
        {"emit": {"type": "tool_use", "parameters": {"x": 1}}},
        {"emit": {"type": "tool_use", "tool_name": "ls"}},
        {"emit": {"type": "tool_result", "status": "error", "error": "denied"}},
        {"emit": {"type": "tool_result", "status": "success"}},
        {"emit": "plain \u001b[31mtext\u001b[0m"},
        {"emit": {"type": "error", "severity": "warning", "message": "slow"}},
        {"emit": {"type": "error"}},
        {"emit": {"type": "result", "status": "error", "error": {"message": "quota"}, "stats": {"input": 3, "output": 4}}},
        {"emit": {"$text": "{\"type\":\"result\",\"status\":\"success\",\"stats\":{\"input_tokens\":30,\"output\":2}}", "$raw": true}}
      ]})");
    auto engine = make(AIEngineType::gemini);
    awaitOn(io, engine->start());
    outputs.clear();
    prompt(engine, "go", 1);
    // The user's message, the init event and the successful tool result are left out. A tool_use
    // without a name is called "tool"; with parameters {"x":1} nothing follows its colon, and
    // without parameters, as for ls, there is no colon.
    EXPECT_EQ(outputs, (std::vector<std::string>{"Hel", "lo", "🔧 read_file: /a.txt\n", "🔧 tool: \n", "🔧 ls\n",
                                                 "⚠️ Tool error: denied\n", "plain text", "⚠️ slow\n",
                                                 "❌ Unknown error\n", "❌ quota\n"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"gemini 3 4 1000000", "gemini 30 2 1000000"}));
    // An error in a result event is shown as output only; the completion text stays empty.
    EXPECT_EQ(completions, std::vector<std::string>{""});
}

TEST_F(GenericCLIEngineTest, NewPromptInterruptAndTerminateSignalTheCurrentChild) {
    // The child ignores SIGINT, so interrupt() can be seen in its signals while it keeps running
    // for terminate() to deal with.
    auto fake = installCli(AIEngineType::cursor, R"({"signals":{"SIGINT":"ignore"},"stay":true})");
    auto engine = make(AIEngineType::cursor);
    awaitOn(io, engine->interrupt());  // nothing runs yet
    awaitOn(io, engine->sendMessage("dropped: not started"));
    // No lookup took place, so the prompt was dropped before start() and not merely delayed.
    EXPECT_EQ(paths.calls, 0);
    awaitOn(io, engine->start());
    awaitOn(io, engine->sendMessage("first"));
    // Makes sure the first child is running before the next prompt replaces it.
    ASSERT_TRUE(fake.waitForEvent("start"));
    // An answer to a question is run as a new prompt, so the first child gets SIGTERM and a second
    // one starts.
    awaitOn(io, engine->respondToQuestion("second"));
    ASSERT_TRUE(runUntil(io, [&] { return completions.size() == 1; }));  // the first child's own end
    ASSERT_TRUE(fake.waitForEvent("start", 2));
    EXPECT_EQ(fake.argv().back(), "second");
    awaitOn(io, engine->interrupt());
    ASSERT_TRUE(fake.waitFor([](const FakeAgent& f) { return f.signals().size() == 2; }));
    awaitOn(io, engine->terminate());
    ASSERT_TRUE(runUntil(io, [&] { return completions.size() == 3; }));
    // The first entry is the replaced child's end. "Session ended" comes from terminate() and
    // precedes the last entry, which is the end of the second child.
    EXPECT_EQ(completions, (std::vector<std::string>{"", "Session ended", ""}));
    EXPECT_EQ(fake.signals(), (std::vector<std::string>{"SIGTERM", "SIGINT", "SIGTERM"}));
    awaitOn(io, engine->sendMessage("after terminate"));
    // Still two runs: after terminate() a prompt starts no child.
    EXPECT_EQ(fake.runs(), 2u);
}

TEST_F(GenericCLIEngineTest, LaunchFailureIsReportedAndTheNextPromptTriesAgain) {
    paths.paths[AIEngineType::cline] = (home.path() / "missing/cline").string();
    auto engine = make(AIEngineType::cline);
    awaitOn(io, engine->start());
    outputs.clear();
    awaitOn(io, engine->sendMessage("hi"));
    ASSERT_EQ(outputs.size(), 1u);
    // rfind with position 0 matches only at the very start, so this reads as "begins with Error:
    // ".
    EXPECT_EQ(outputs[0].rfind("Error: ", 0), 0u);
    EXPECT_EQ(outputs[0].back(), '\n');
    // The turn ends with the launch error's own text.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ("Error: " + completions[0] + "\n", outputs[0]);
    auto fake = installCli(AIEngineType::cline);
    // The failed launch already counted as one completion, hence 2. The stub now has a valid path,
    // so this passes only if the engine looks the path up again for each prompt.
    prompt(engine, "again", 2);
    EXPECT_EQ(fake.runs(), 1u);
}

TEST_F(GenericCLIEngineTest, DetectorFindsTheCliForEachPrompt) {
    // The user's shell is replaced by a fake that fails, which keeps the real machine's shell out
    // of the search; the detector has to find .amp/bin/amp without it.
    auto shell = home.install("shell", json::parse(R"({"exit":1})"));
    hostEnv.variables["SHELL"] = shell.path().string();
    testing::RecordingSystemLog log;
    SystemClock clock;
    // Declared after the log and clock it uses and before the engine that uses it, so on leaving
    // the test they are destroyed in the right order.
    AgentDetector detector(hostEnv, launcher, clock, log);
    auto amp = home.install(".amp/bin/amp", json::parse(R"({"exit":0})"));
    auto engine = make(AIEngineType::amp, PermissionMode::dangerous, std::nullopt, "amp", &detector);
    awaitOn(io, engine->start());
    prompt(engine, "hello", 1);
    EXPECT_EQ(amp.argv(), (std::vector<std::string>{amp.path().string(), "--prompt", "hello"}));
}

TEST(GenericCLIPromptTest, PromptIsMadeSafeAsOneArgument) {
    struct Case {
        std::string in, out;
    };
    // The length is needed: built from the literal alone, the string would end at the zero byte.
    std::string nul("a\0b", 3);
    // Leading dashes and blanks go in any mix, so " - -\t-x- " gives "x-" with its last dash kept.
    // A line break stops the stripping at either end. Blanks outside ASCII count as blanks too.
    // The literal before "caf" is split because c, a and f are hex digits and would be read as
    // part of the \x80 escape.
    std::vector<Case> cases{
        {"-- What now?", "What now?"},
        {" - -\t-x- ", "x-"},
        {"\n--x \t", "\n--x"},
        {"line\nbreaks\n", "line\nbreaks\n"},
        {nul, "ab"},
        {"\xc2\xa0-\xe3\x80\x80"
         "caf\xc3\xa9\xe2\x80\x83",
         "caf\xc3\xa9"},
        {"---", ""},
    };
    for (auto& c : cases) EXPECT_EQ(GenericCLIEngine::cleanPrompt(c.in), c.out) << c.in;

    // The cut comes before the stripping: the first 262144 characters are kept, then the two
    // dashes go, which leaves 262142. The other order would leave 262144.
    std::string longPrompt = "--" + std::string(299998, 'x') + " ";
    auto cut = GenericCLIEngine::cleanPrompt(longPrompt);
    EXPECT_EQ(cut, std::string(262142, 'x'));
    // Characters are grapheme clusters: "e" with a combining accent is one.
    std::string accented;
    // One cluster more than the limit. Each is three bytes, one for the letter and two for the
    // accent, so the result is 262144 * 3 = 786432 bytes and no accent is parted from its letter.
    for (int i = 0; i < 262145; ++i) accented += "e\xcc\x81";
    EXPECT_EQ(GenericCLIEngine::cleanPrompt(accented).size(), 262144u * 3);
}

TEST(GenericCLIOutputTest, EscapeSequencesAreRemoved) {
    struct Case {
        std::string in, out;
    };
    // A sequence is removed whole only if it is complete; otherwise just the escape character goes
    // and the rest stays, as in "\x1b[12 x". A title or link sequence may end in \x07 or in an
    // escape and a backslash. The text is read once: in "\x1b\x1b[31m[0m" the remaining "[0m" is
    // not joined with the first escape.
    std::vector<Case> cases{
        {"\x1b[31mred\x1b[0m", "red"},
        {"\x1b[?25lhide\x1b[?25h", "hide"},
        {"a\x1b[2Kb\x1b[10;20Hc", "abc"},
        {"\x1b]0;title\x07text", "text"},
        {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
        {"\x1b[12 x", "[12 x"},
        {"\x1b]unterminated", "]unterminated"},
        {"\x1b\x1b[31m[0m", "[0m"},
        {"lone \x1b escape", "lone  escape"},
        {"\x1b[", "["},
        {"plain", "plain"},
    };
    for (auto& c : cases) EXPECT_EQ(removeEscapeSequences(c.in), c.out) << c.in;
}

TEST(GenericCLIOutputTest, StderrNoiseDropsTheWholeChunk) {
    // One noise phrase in any letter case discards the chunk, even with "real problem" on its next
    // line. The last chunk is dropped because nothing but blanks is left after cleaning.
    for (auto chunk : {"Loaded cached credentials.\nreal problem", "WARNING: x", "needs 256-color terminal",
                       "using Cached Credentials", "\x1b[0m  \n"})
        EXPECT_EQ(GenericCLIEngine::stderrOutput(chunk), "") << chunk;
    EXPECT_EQ(GenericCLIEngine::stderrOutput("\x1b[31mfatal: no repo\x1b[0m\n"), "fatal: no repo");
    EXPECT_EQ(GenericCLIEngine::plainOutput("\x1b[1m\x1b[0m \t\n"), "");
}

TEST_F(GenericCLIEngineTest, LooksTheCliUpOffTheActorAndLaunchesThePromptsInTheirOrder) {
    home.makeFolder("proj");
    // The child sleeps for five seconds, so the first one would still be running when the second
    // prompt comes to replace it.
    auto fake = home.install(".local/bin/amp", json::parse(R"({"steps":[{"sleep":5}],"exit":0})"));
    SlowFirstPathFinder finder(fake.path().string());
    // A single worker takes the lookups one after the other, and its thread differs from the one
    // that runs the io loop.
    boost::asio::thread_pool pool(1);
    auto engine = GenericCLIEngine::create(
        "E-1", AIEngineType::amp, "~/proj", "amp", std::nullopt, PermissionMode::dangerous,
        GenericCLIEngine::Dependencies{io.get_executor(), launcher, finder, hostEnv, tools, pool.get_executor()});
    awaitOn(io, engine->start());

    // The second prompt comes while the first one's lookup still runs; it
    // replaces the first one's child, never the other way round.
    boost::asio::co_spawn(io, engine->sendMessage("first"), boost::asio::detached);
    boost::asio::co_spawn(io, engine->sendMessage("second"), boost::asio::detached);
    // The fake may not have run yet, and back() on an empty vector is undefined, hence the check.
    auto lastPrompt = [&] {
        auto argv = fake.argv();
        return argv.empty() ? std::string() : argv.back();
    };
    ASSERT_TRUE(runUntil(io, [&] { return finder.threads().size() == 2 && lastPrompt() == "second"; }));
    // Runs the loop for a further scaled 500 ms, so that a late launch of the first prompt would
    // change the last arguments and be noticed.
    runUntil(
        io, [] { return false; }, bexil::testing::scaled(std::chrono::milliseconds(500)));
    EXPECT_EQ(lastPrompt(), "second");
    for (auto id : finder.threads()) EXPECT_NE(id, std::this_thread::get_id()) << "a lookup ran on the actor";

    awaitOn(io, engine->terminate());
    // Waits for the worker to finish while the finder it calls still exists.
    pool.join();
}

}  // namespace
}  // namespace bexil::agents
