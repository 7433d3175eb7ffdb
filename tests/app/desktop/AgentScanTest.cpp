// The onboarding's agent scan over the daemon's real detector and process
// launcher: installed programs at the places the detector looks, each one
// answering "--version" its own way (these answers no real agent CLI can
// be made to give on demand).
#include "app/desktop/AgentScan.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"

namespace bexil::desktop {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Runs scanAgents over a detector whose host environment, launcher and login shell are set up by
// the fixture, with scripted programs standing in for the agent CLIs. A test installs its fakes in
// the temporary home first, then calls scan(), because the detector is built inside that call from
// the home's environment. Results are looked up by type with find(), while the scan's own log and
// each fake's recorded starts show what happened along the way.
class AgentScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A real install here lies outside the fake home and could turn up in the results,
        // upsetting the path and not-found checks. Skipping in SetUp also keeps the test body from
        // running.
        for (auto name : {"claude", "gemini", "codex", "aider"})
            for (auto dir : {"/opt/homebrew/bin/", "/usr/local/bin/"})
                if (fs::exists(std::string(dir) + name))
                    GTEST_SKIP() << "a real " << name << " is installed in " << dir;
        shell = home.install("shell/fake-shell", json::parse(R"({"exit":1})"));
    }

    std::vector<AgentScanResult> scan() {
        // SHELL and the fallback both name the fake shell, which exits with 1, so neither setting
        // leads to the developer's own login shell.
        auto host = home.environment({{"SHELL", shell.path().string()}});
        ToolPaths tools;
        tools.fallbackLoginShell = shell.path().string();
        agents::AgentDetector detector(host, launcher, clock, detectorLog, tools);
        return scanAgents(detector, log);
    }

    // The pointer refers into the caller's vector, so the vector must outlive it. With duplicates
    // it gives the first match, which is why the test counts types separately.
    static const AgentScanResult* find(const std::vector<AgentScanResult>& results, AIEngineType type) {
        auto at = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.type == type; });
        return at == results.end() ? nullptr : &*at;
    }

    testing::FakeAgentHome home;
    testing::FakeAgent shell{""};
    PosixProcessLauncher launcher;
    SystemClock clock;
    // Kept apart from log, so that checks on log see just what scanAgents was given to write to.
    testing::RecordingSystemLog detectorLog;
    testing::RecordingSystemLog log;
};

TEST_F(AgentScanTest, KeepsAVersionOnlyFromAClearAnswerAndLogsOnlyTheOneThatTimedOut) {
    auto claude = home.install(".local/bin/claude", json::parse(R"j({"steps":[{"emit":"2.0.14 (Claude Code)"},
                                                                        {"emit":"second line"}]})j"));
    // The output looks like a version, but the exit code of 1 must make the scan discard it.
    auto gemini = home.install(".local/bin/gemini", json::parse(R"({"steps":[{"emit":"0.9.0"}],"exit":1})"));
    auto codex = home.install(".local/bin/codex", json::parse(R"({"steps":[{"emit":{"$text":"  ","$raw":true}}]})"));
    // The sleep has to outlast the scan's time limit, otherwise no timeout would be logged.
    auto aider = home.install(".local/bin/aider", json::parse(R"({"steps":[{"sleep":60}]})"));

    auto results = scan();

    // In the detector's order, each once, with the path it found.
    std::vector<AIEngineType> order;
    for (const auto& r : results) order.push_back(r.type);
    // A missing type gets order.size(), so a missing aider would still pass as coming after codex;
    // the counts below catch that.
    auto position = [&](AIEngineType type) { return std::find(order.begin(), order.end(), type) - order.begin(); };
    EXPECT_LT(position(AIEngineType::claude), position(AIEngineType::gemini));
    EXPECT_LT(position(AIEngineType::gemini), position(AIEngineType::codex));
    EXPECT_LT(position(AIEngineType::codex), position(AIEngineType::aider));
    for (auto type : {AIEngineType::claude, AIEngineType::gemini, AIEngineType::codex, AIEngineType::aider})
        EXPECT_EQ(std::count(order.begin(), order.end(), type), 1) << rawValue(type);

    const auto* answered = find(results, AIEngineType::claude);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->version, "2.0.14 (Claude Code)\nsecond line") << "the whole answer, every line";
    EXPECT_EQ(answered->path, claude.path().string());
    for (auto type : {AIEngineType::gemini, AIEngineType::codex, AIEngineType::aider}) {
        const auto* result = find(results, type);
        ASSERT_TRUE(result) << rawValue(type);
        EXPECT_FALSE(result->version) << rawValue(type) << ": " << result->version.value_or("");
        EXPECT_TRUE(result->path) << rawValue(type);
    }
    // Dereferencing is fine here because the ASSERT_TRUE in the loop has already ended the test if
    // aider was missing.
    EXPECT_EQ(find(results, AIEngineType::aider)->path, aider.path().string());

    // Only the run that never answered is logged, as an error naming the type.
    auto lines = log.lines();
    // One line in total also proves that gemini's failed exit and codex's blank answer go
    // unlogged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().level, LogLevel::error);
    EXPECT_EQ(lines.front().message, std::string(rawValue(AIEngineType::aider)) + " --version timed out");
    // Each program was asked once, with "--version" alone.
    for (auto* fake : {&claude, &gemini, &codex}) {
        auto starts = fake->events("start");
        ASSERT_EQ(starts.size(), 1u) << fake->path();
        auto& argv = starts.front().at("argv").as_array();
        // argv[0] is the program itself, so a size of 2 means exactly one argument.
        ASSERT_EQ(argv.size(), 2u);
        EXPECT_EQ(argv.at(1).as_string(), "--version");
    }
}

TEST_F(AgentScanTest, NothingInstalledIsAnEmptyListAndNoLog) {
    auto results = scan();
    for (auto type : {AIEngineType::claude, AIEngineType::gemini, AIEngineType::codex, AIEngineType::aider})
        EXPECT_EQ(find(results, type), nullptr) << rawValue(type);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace bexil::desktop
