#include "daemon/agents/AgentDetector.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/ManualClock.hpp"
#include "support/fake-agents/EventLoop.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"
#include "support/Eventually.hpp"

namespace bexil::agents {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::FakeAgentHome;

class AgentDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto type : kAllAIEngineTypes) {
            auto name = executableName(type);
            if (!name) continue;
            for (auto dir : {"/opt/homebrew/bin/", "/usr/local/bin/"})
                if (fs::exists(std::string(dir) + std::string(*name)))
                    GTEST_SKIP() << "a real " << *name << " is installed in " << dir;
        }
        // The login shell answers nothing unless a test says otherwise.
        shell = home.install("shell/fake-shell", json::parse(R"({"exit":1})"));
    }

    AgentDetector& detector(std::map<std::string, std::string> extra = {}, Clock* clock = nullptr) {
        extra.emplace("SHELL", shell.path().string());
        host = home.environment(extra);
        ToolPaths tools;
        tools.fallbackLoginShell = shell.path().string();
        made = std::make_unique<AgentDetector>(host, launcher, clock ? *clock : systemClock, log, tools);
        return *made;
    }

    FakeAgent installCli(const std::string& relative, const std::string& scenario = R"({"exit":0})") {
        return home.install(relative, json::parse(scenario));
    }

    std::vector<std::string> shellCommands() const {
        std::vector<std::string> out;
        for (auto& r : shell.events("start")) {
            auto& argv = r.at("argv").as_array();
            out.emplace_back(argv.back().as_string());
            EXPECT_EQ(argv.at(1).as_string(), "-l");
            EXPECT_EQ(argv.at(2).as_string(), "-c");
        }
        return out;
    }

    FakeAgentHome home;
    FakeAgent shell{""};
    HostEnvironment host;
    PosixProcessLauncher launcher;
    SystemClock systemClock;
    testing::RecordingSystemLog log;
    std::unique_ptr<AgentDetector> made;
};

TEST_F(AgentDetectorTest, DetectsInstalledClisAndAsksTheLoginShellForTheRest) {
    auto claude = installCli(".local/bin/claude");
    auto& d = detector({{"ANTHROPIC_API_KEY", "sk-ant-never-logged"}});
    EXPECT_EQ(d.detectAll(), std::vector<AIEngineType>{AIEngineType::claude});
    // One login shell answers for every CLI no known folder holds.
    EXPECT_EQ(shellCommands(), (std::vector<std::string>{"which gemini codex aider cursor windsurf amp cline gh"}));
    // The detection's own lines are at info level; a probe slowed down by a
    // loaded machine may add error lines of its own.
    std::vector<std::string> messages;
    for (auto& line : log.lines())
        if (line.level == LogLevel::info) messages.push_back(line.message);
    ASSERT_EQ(messages.size(), 11u);
    EXPECT_EQ(messages[9], "[--] copilot not found");
    EXPECT_EQ(messages.front(), "Starting agent detection...");
    EXPECT_EQ(messages[1], "[ok] claude found at " + claude.path().string());
    EXPECT_EQ(messages[2], "[--] gemini not found");
    EXPECT_EQ(messages.back(), "Detection complete: [\"claude\"]");
    EXPECT_FALSE(log.contains("custom"));
    EXPECT_FALSE(log.contains("sk-ant-never-logged"));

    // Every probe sees the real home and the search PATH, ending in the daemon's.
    auto env = shell.environment();
    EXPECT_EQ(env["HOME"], home.path().string());
    EXPECT_EQ(env["PATH"], d.searchPath());
    std::string expected;
    for (auto dir : {"/opt/homebrew/bin", "/usr/local/bin"})
        if (fs::exists(dir)) expected += std::string(dir) + ":";
    EXPECT_EQ(env["PATH"], expected + (home.path() / ".local/bin").string() + ":/usr/bin:/bin");
}

TEST_F(AgentDetectorTest, CandidatesMustBeExecutableFilesAndLinksReturnTheirOwnPath) {
    auto real = installCli("tools/real-codex");
    home.link(".local/bin/codex", real.path());
    home.makeFolder(".local/bin/aider");  // a folder is no executable
    home.makeFolder(".cargo/bin");
    std::ofstream(home.path() / ".cargo/bin/aider") << "#!/bin/sh\n";  // not executable
    home.link(".npm-global/bin/claude", home.path() / "missing-target");
    auto& d = detector();
    EXPECT_EQ(d.findPath(AIEngineType::codex), (home.path() / ".local/bin/codex").string());
    EXPECT_EQ(d.findPath(AIEngineType::aider), std::nullopt);
    EXPECT_EQ(d.findPath(AIEngineType::claude), std::nullopt);
    EXPECT_EQ(d.findPath(AIEngineType::custom), std::nullopt);
    EXPECT_EQ(shellCommands(), (std::vector<std::string>{"which aider", "which claude"}));
}

TEST_F(AgentDetectorTest, VersionManagerFoldersComeNewestFirst) {
    for (auto v : {"v9.0.0", "v20.9.0", "v20.11.1"}) home.makeFolder(std::string(".nvm/versions/node/") + v + "/bin");
    auto older = installCli(".nvm/versions/node/v9.0.0/bin/gemini");
    auto newer = installCli(".nvm/versions/node/v20.9.0/bin/gemini");
    home.makeFolder(".local/share/fnm/node-versions/v18.2.0/installation/bin");
    home.makeFolder(".local/share/fnm/node-versions/v18.10.0");
    home.makeFolder(".volta/bin");
    home.makeFolder("miniforge3/bin");
    auto& d = detector();
    auto h = home.path().string();
    EXPECT_EQ(
        d.toolManagerBinDirs(),
        (std::vector<std::string>{
            h + "/.nvm/versions/node/v20.11.1/bin", h + "/.nvm/versions/node/v20.9.0/bin",
            h + "/.nvm/versions/node/v9.0.0/bin", h + "/.local/share/fnm/node-versions/v18.10.0/installation/bin",
            h + "/.local/share/fnm/node-versions/v18.2.0/installation/bin", h + "/.volta/bin", h + "/miniforge3/bin"}));
    EXPECT_EQ(d.findPath(AIEngineType::gemini), newer.path().string());
    // Only existing folders reach the search PATH; the fnm folder without
    // an installation is left out.
    auto path = d.searchPath();
    EXPECT_NE(path.find(h + "/.volta/bin:" + h + "/.nvm/versions/node/v20.11.1/bin:" + h +
                        "/.nvm/versions/node/v20.9.0/bin:" + h + "/.nvm/versions/node/v9.0.0/bin:" + h +
                        "/.local/share/fnm/node-versions/v18.2.0/installation/bin:/usr/bin:/bin"),
              std::string::npos)
        << path;
    // Cursor never looks in tool-manager folders.
    auto cursor = d.knownPaths(AIEngineType::cursor);
    EXPECT_EQ(cursor.size(), 4u);
    EXPECT_EQ(d.knownPaths(AIEngineType::copilot).back(), h + "/miniforge3/bin/gh");
}

TEST_F(AgentDetectorTest, LoginShellAnswerIsUsedWhenExecutable) {
    auto amp = installCli("elsewhere/amp");
    FakeAgentHome::setScenario(shell, json::parse("{\"steps\":[{\"emit\":\"  " + amp.path().string() + "\\n\"}]}"));
    auto& d = detector();
    EXPECT_EQ(d.findPath(AIEngineType::amp), amp.path().string());
    FakeAgentHome::setScenario(shell, json::parse(R"({"steps":[{"emit":"amp: aliased to npx amp"}]})"));
    EXPECT_EQ(d.findPath(AIEngineType::amp), std::nullopt);
}

TEST_F(AgentDetectorTest, OneLoginShellAnswersForEveryCliAndEachPathGoesToItsOwn) {
    auto gemini = installCli("apt/bin/gemini");
    auto amp = installCli("elsewhere/amp");
    // zsh's `which` says "not found" on standard output; that is no path.
    FakeAgentHome::setScenario(
        shell, json::parse("{\"steps\":[{\"emit\":\"" + gemini.path().string() + "\\ncodex not found\\n" +
                           amp.path().string() + "\\n\"}],\"exit\":1}"));
    auto& d = detector();
    EXPECT_EQ(d.detectAll(), (std::vector<AIEngineType>{AIEngineType::gemini, AIEngineType::amp}));
    EXPECT_EQ(shell.runs(), 1u);
    EXPECT_TRUE(log.contains("[ok] amp found at " + amp.path().string()));
}

TEST_F(AgentDetectorTest, RejectedNamesNeverStartAProcess) {
    auto& d = detector();
    for (std::string name : {"a b", "amp;rm", "../amp", "$HOME", "", "amp\n", "a`b`", "\xff"})
        EXPECT_EQ(d.resolveViaLoginShell(name), std::nullopt) << name;
    EXPECT_EQ(shell.runs(), 0u);
    for (std::string name : {"codex", "gh", "my-tool_2", "\xc3\xa9t\xc3\xa9", "\xd9\xa3"})
        EXPECT_TRUE(AgentDetector::isSafeCommandName(name)) << name;
}

// A real bash as the login shell: what its profile exports is read, past
// what the profile prints and with a value's own newlines.
TEST_F(AgentDetectorTest, TheLoginShellsProfileVariablesAreReadAndNeverLogged) {
    std::ofstream(home.path() / ".bash_profile")
        << "printf 'Welcome=back'\nexport GEMINI_API_KEY=key-from-profile\nexport TWO_LINES=$'a\\nb=c'\n";
    auto& d = detector({{"SHELL", "/bin/bash"}, {"FROM_DAEMON", "d"}});
    EXPECT_EQ(d.loginShellVariables({"GEMINI_API_KEY", "TWO_LINES", "FROM_DAEMON", "NEVER_SET", "Welcome", "A;B"}),
              (EnvironmentMap{{"FROM_DAEMON", "d"}, {"GEMINI_API_KEY", "key-from-profile"}, {"TWO_LINES", "a\nb=c"}}));
    EXPECT_FALSE(log.contains("key-from-profile"));
    EXPECT_EQ(shell.runs(), 0u);
}

TEST_F(AgentDetectorTest, MissingLoginShellFallsBack) {
    auto& d = detector({{"SHELL", "/no/such/shell"}});
    EXPECT_EQ(d.resolveViaLoginShell("codex"), std::nullopt);
    EXPECT_EQ(shell.runs(), 1u);
    EXPECT_TRUE(log.contains("Login shell not found at /no/such/shell, falling back to " + shell.path().string()));
}

TEST_F(AgentDetectorTest, CopilotNeedsAGhWithTheExtension) {
    home.makeFolder(".volta/bin");
    auto plain = installCli(".local/bin/gh", R"({"steps":[{"emit":"dlvhdr/gh-dash"}]})");
    auto withExtension = installCli(".volta/bin/gh", R"({"steps":[{"emit":"gh copilot  github/gh-copilot  v1"}]})");
    auto& d = detector();
    EXPECT_EQ(d.findPath(AIEngineType::copilot), withExtension.path().string());
    EXPECT_EQ(plain.argv(), (std::vector<std::string>{plain.path().string(), "extension", "list"}));
    EXPECT_EQ(withExtension.runs(), 1u);

    FakeAgentHome::setScenario(withExtension, json::parse(R"({"steps":[{"emit":"copilot"}],"exit":1})"));
    EXPECT_EQ(d.findPath(AIEngineType::copilot), std::nullopt);
    EXPECT_EQ(shellCommands(), std::vector<std::string>{"which gh"});
}

TEST_F(AgentDetectorTest, ProbeThatIgnoresTerminateIsKilledAfterItsGracePeriod) {
    testing::ManualClock clock;
    auto stubborn = installCli("bin/stubborn", R"({"signals":{"SIGTERM":"ignore"},"steps":[{"emit":"partial"}],
                                                   "stay":true})");
    auto& d = detector({}, &clock);
    auto probe =
        std::async(std::launch::async, [&] { return d.runProcess(stubborn.path().string(), {"--version"}, 5.0); });
    ASSERT_TRUE(stubborn.waitForEvent("start"));
    ASSERT_TRUE(stubborn.waitFor([&](const FakeAgent&) { return clock.pendingTimers() == 1; }));
    clock.advance(4999ms);
    EXPECT_EQ(probe.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_TRUE(stubborn.waitForEvent("signal"));
    ASSERT_TRUE(stubborn.waitFor([&](const FakeAgent&) { return clock.pendingTimers() == 1; }));
    EXPECT_EQ(probe.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(probe.wait_for(10s), std::future_status::ready);
    auto result = probe.get();
    EXPECT_EQ(result.output, std::nullopt);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(stubborn.signals(), std::vector<std::string>{"SIGTERM"});
    EXPECT_TRUE(stubborn.events("exit").empty());  // it never got to exit by itself
    EXPECT_TRUE(log.contains("Process " + stubborn.path().string() + " timed out after 5.000000s"));

    // One that obeys SIGTERM gives no output either.
    auto polite = installCli("bin/polite", R"({"stay":true})");
    auto second = std::async(std::launch::async, [&] { return d.runProcess(polite.path().string(), {}, 5.0); });
    ASSERT_TRUE(polite.waitForEvent("start"));
    ASSERT_TRUE(polite.waitFor([&](const FakeAgent&) { return clock.pendingTimers() == 1; }));
    clock.advance(5s);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get().output, std::nullopt);
    EXPECT_EQ(polite.signals(), std::vector<std::string>{"SIGTERM"});
}

TEST_F(AgentDetectorTest, ProbeOutputIsTrimmedTextOrEmptyForInvalidUtf8) {
    auto& d = detector();
    auto good = installCli("bin/good", R"({"steps":[{"emit":"\n  1.2.3 \n"}],"exit":0})");
    auto bad = installCli("bin/bad", R"({"steps":[{"emit":{"$hex":"ff fe 41"}}],"exit":0})");
    auto failing = installCli("bin/failing", R"({"steps":[{"emit":"oops"}],"exit":7})");
    EXPECT_EQ(d.runProcess(good.path().string(), {}, 5.0).output, "1.2.3");
    auto invalid = d.runProcess(bad.path().string(), {}, 5.0);
    EXPECT_EQ(invalid.output, "");
    EXPECT_EQ(invalid.status, 0);
    EXPECT_EQ(d.runProcess(failing.path().string(), {}, 5.0).status, 7);
    auto missing = d.runProcess((home.path() / "bin/none").string(), {}, 5.0);
    EXPECT_EQ(missing.output, std::nullopt);
    EXPECT_TRUE(log.contains("Failed to launch " + (home.path() / "bin/none").string() + ": "));
}

TEST_F(AgentDetectorTest, SandboxedHomeAndUnsetPath) {
    HostEnvironment sandboxed;
    sandboxed.homeDirectory = home.path().string() + "/Library/Containers/com.bexil.macos/Data/x";
    AgentDetector d(sandboxed, launcher, systemClock, log);
    EXPECT_EQ(d.homeFolder(), home.path().string());
    EXPECT_EQ(d.knownPaths(AIEngineType::amp).front(), home.path().string() + "/.amp/bin/amp");
    const std::string tail = "/usr/bin:/bin:/usr/sbin:/sbin";
    EXPECT_EQ(d.searchPath().substr(d.searchPath().size() - tail.size()), tail);
}

TEST_F(AgentDetectorTest, DetectionRunsOnTheBlockingPool) {
    installCli(".local/bin/cline");
    // No login shell at all, so the lookups for the other types fail fast.
    HostEnvironment noShell = home.environment({{"SHELL", (home.path() / "no-shell").string()}});
    ToolPaths tools;
    tools.fallbackLoginShell = (home.path() / "no-fallback-shell").string();
    AgentDetector d(noShell, launcher, systemClock, log, tools);
    boost::asio::io_context main, pool;
    auto poolGuard = boost::asio::make_work_guard(pool);
    std::thread poolThread([&] { pool.run(); });
    std::optional<std::vector<AIEngineType>> found;
    boost::asio::co_spawn(
        main, [&]() -> boost::asio::awaitable<void> { found = co_await d.detectAllOn(pool.get_executor()); },
        boost::asio::detached);
    EXPECT_TRUE(testing::runUntil(
        main, [&] { return found.has_value(); }, bexil::testing::scaled(std::chrono::seconds(30))));
    poolGuard.reset();
    poolThread.join();
    EXPECT_EQ(found, std::vector<AIEngineType>{AIEngineType::cline});
}

}  // namespace
}  // namespace bexil::agents
