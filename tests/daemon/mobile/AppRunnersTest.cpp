#include "daemon/mobile/ExpoAppRunner.hpp"
#include "daemon/mobile/FlutterAppRunner.hpp"

#include "MobileFixture.hpp"
#include "support/Eventually.hpp"
#include "support/ProcessTable.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bexil::mobile::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Gives each test a project folder whose package.json names `expo`, so the Expo runner's project
// check passes unless a test removes or replaces the file.
class AppRunnersTest : public MobileFixture {
protected:
    AppRunnersTest() {
        fs::create_directories(project());
        std::ofstream(project() / "package.json") << R"({"dependencies":{"expo":"~51.0.0"}})";
    }
    fs::path project() const { return temp_ / "project"; }

    // Holds one JSON object per launch of the tool, in launch order, so at(0) is the first run and
    // the size tells how many launches have happened so far.
    std::vector<boost::json::object> toolCalls(const std::string& tool) const { return calls(tool + ".calls.jsonl"); }
    int pidOf(const boost::json::object& call, const char* key = "pid") const {
        return static_cast<int>(call.at(key).as_int64());
    }
    // Flattens each progress packet to "output|phase|percent", for example "› Compiling
    // App|compiling|50", so one comparison covers text, phase, percentage and order. Packets with
    // other actions are left out.
    Strings progressLines() {
        Strings out;
        for (const auto& p : sent())
            if (p.action == "build:progress") out.push_back(p["output"] + "|" + p["phase"] + "|" + p["percent"]);
        return out;
    }
    // The comparison adds 0 or 1 per packet. It is polled inside runUntil, so it counts afresh
    // from what has been sent by then.
    std::size_t countOf(const std::string& action) {
        std::size_t n = 0;
        for (const auto& p : sent()) n += p.action == action;
        return n;
    }
};

TEST_F(AppRunnersTest, ExpoRunsThroughItsPhasesAndANewRunStopsTheWholeProcessGroup) {
    // The blank line must produce no packet and the padded one must arrive trimmed. With `helper`
    // the tool also has a second process, whose pid it records next to its own.
    scenario({{"npx",
               {{"lines", boost::json::array{"Starting Metro Bundler", "› Compiling App", "", "  › Opening on iOS...  ",
                                             "Logs for your project will appear below."}},
                {"helper", true}}}});
    ExpoAppRunner runner(tools(), recorder(), logRecorder());
    // The quote in the simulator id shows that quoting works: the tool must receive SIM'1 as one
    // unchanged argument.
    run(runner.run("phone", "REQ-1", project().string(), "SIM'1"));
    // Six is two lines from the runner itself plus the four non-blank lines of the tool.
    ASSERT_TRUE(runUntil([&] { return countOf("build:progress") == 6; }));
    EXPECT_EQ(progressLines(),
              (Strings{"Working directory: " + project().string() + "|preparing|2",
                       "Starting Expo build + Metro (inline, CI=1)...|preparing|5",
                       "Starting Metro Bundler|starting metro|20", "› Compiling App|compiling|50",
                       "› Opening on iOS...|launching|97", "Logs for your project will appear below.|complete|100"}));
    EXPECT_EQ(countOf("build:complete"), 1u);
    auto call = toolCalls("npx").at(0);
    Strings args;
    for (const auto& a : call.at("args").as_array()) args.emplace_back(a.as_string());
    EXPECT_EQ(args, (Strings{"--no-install", "expo", "run:ios", "--device", "SIM'1"}));
    EXPECT_EQ(std::string(call.at("cwd").as_string()), project().string());
    EXPECT_EQ(std::string(call.at("ci").as_string()), "1");
    for (const auto& p : sent()) EXPECT_EQ(p.clientId, "phone");

    // Both pids are taken while the first run is alive, since the later checks need them after
    // that run has been replaced.
    int tool = pidOf(call), helper = pidOf(call, "helper");
    ASSERT_TRUE(processAlive(tool) && processAlive(helper));
    // The second tool prints the ready line and then exits with 0. As no build:error may appear at
    // all, an exit after the app is ready must not count as a failure either.
    scenario({{"npx", {{"lines", boost::json::array{"Logs for your project will appear below."}}, {"exit", 0}}}});
    run(runner.run("phone", "REQ-2", project().string(), "SIM"));
    // Waiting for the helper as well is what proves that the whole group is stopped; ending only
    // the direct child would leave the helper running.
    ASSERT_TRUE(runUntil([&] { return !processAlive(tool) && !processAlive(helper); },
                         bexil::testing::scaled(std::chrono::seconds(5))));
    runUntil([&] { return toolCalls("npx").size() == 2; });
    // The condition is never true, so the loop simply runs for this long and gives a late error
    // packet the chance to show up before the count is checked.
    runUntil([] { return false; }, bexil::testing::scaled(std::chrono::milliseconds(300)));
    // The stopped child's end is no news for the new run.
    EXPECT_EQ(countOf("build:error"), 0u);
}

TEST_F(AppRunnersTest, ExpoReportsAnEarlyExitAndChecksTheProject) {
    // Exit status 0 is still an error here, because the line that marks the app as ready was never
    // printed.
    scenario({{"npx", {{"lines", boost::json::array{"boom"}}, {"exit", 0}, {"helper", true}}}});
    ExpoAppRunner runner(tools(), recorder(), logRecorder());
    run(runner.run("phone", "REQ", project().string(), "SIM"));
    ASSERT_TRUE(runUntil([&] { return countOf("build:error") == 1; }));
    // What the tool left in its group ends with it.
    int helper = pidOf(toolCalls("npx").at(0), "helper");
    EXPECT_TRUE(runUntil([&] { return !processAlive(helper); }, bexil::testing::scaled(std::chrono::seconds(2))))
        << helper;
    EXPECT_EQ(sent().back().id, "REQ");
    EXPECT_EQ(sent().back()["message"],
              "Expo run exited before the app was ready (exit 0). Check the log above for the final error — common "
              "causes: pod install failed, xcodebuild error, or Metro port :8081 already in use.");
    // The tool's last output must come before the error, since the message tells the user to look
    // at the log above it.
    EXPECT_EQ(sent()[sent().size() - 2]["output"], "boom");

    // One package.json content and the answer expected for it; an empty message means the project
    // is accepted.
    struct Case {
        const char* packageJson;  // nullptr: no file
        std::string message;
    };
    auto p = project().string();
    // Shared by three cases: a missing file, JSON that is not an object and JSON that does not
    // parse all get the same answer.
    auto noPackage =
        "No package.json at " + p +
        ". For monorepos, make sure your workspace's sub-path points at the app folder (e.g. `apps/mobile`), "
        "not the repo root.";
    for (const auto& c : std::vector<Case>{
             {nullptr, noPackage},
             {"[1]", noPackage},
             {"{", noPackage},
             {"{}", "package.json at " + p +
                        " doesn't reference `expo` or `react-native`. This doesn't look like an Expo/RN app — check "
                        "the workspace sub-path."},
             {R"({"peerDependencies":{"react-native":"*"}})", ""}}) {
        // Starts each case without the previous file. Removing a file that is not there is no
        // error, so the round after the nullptr case works too.
        fs::remove(project() / "package.json");
        if (c.packageJson) std::ofstream(project() / "package.json") << c.packageJson;
        // validateProject returns no value for a good project, which value_or turns into the empty
        // message of the last case. That case also shows that a peer dependency on react-native is
        // enough.
        EXPECT_EQ(ExpoAppRunner::validateProject(p).value_or(""), c.message)
            << (c.packageJson ? c.packageJson : "none");
    }
    // A missing folder gets its own message instead of the one about package.json.
    EXPECT_EQ(ExpoAppRunner::validateProject(p + "/gone"), "Workspace path does not exist: " + p + "/gone");
}

TEST_F(AppRunnersTest, ExpoKillsAChildThatIgnoresSigterm) {
    scenario({{"npx", {{"lines", boost::json::array{"waiting"}}, {"ignore_term", true}}}});
    ExpoAppRunner runner(tools(), recorder(), logRecorder());
    run(runner.run("phone", "REQ", project().string(), "SIM"));
    // Two lines from the runner plus "waiting": by then the child is up and printing, so the stop
    // below meets a running process.
    ASSERT_TRUE(runUntil([&] { return countOf("build:progress") == 3; }));
    int tool = pidOf(toolCalls("npx").at(0));
    // Makes the second run fail its project check. The old child must be stopped all the same, and
    // no new `npx` gets in the way of the checks.
    fs::remove(project() / "package.json");
    run(runner.run("phone", "REQ2", project().string(), "SIM"));
    EXPECT_TRUE(logged("[ExpoRunner] Process didn't exit on SIGTERM, sending SIGKILL"));
    EXPECT_TRUE(runUntil([&] { return !processAlive(tool); }, bexil::testing::scaled(std::chrono::seconds(3))));
    EXPECT_TRUE(sent().back()["message"].starts_with("No package.json at "));
}

// Expects the fixed folders first and the inherited PATH last. The nvm folder carries a version in
// its name, so it has to be found on disk, which is why the test creates it.
TEST_F(AppRunnersTest, ExpoEnvironmentPutsTheToolFoldersFirst) {
    fs::create_directories(home() / ".nvm/versions/node/v20.1.0/bin");
    ExpoAppRunner runner(tools(), recorder(), logRecorder());
    auto env = runner.buildEnvironment();
    auto h = home().string();
    EXPECT_EQ(env["PATH"], "/opt/homebrew/bin:/usr/local/bin:" + h + "/.bun/bin:" + h + "/.local/share/pnpm:" + h +
                               "/.nvm/versions/node/v20.1.0/bin:" + bin().string() + ":/usr/bin:/bin");
    EXPECT_EQ(env["EXPO_USE_DEV_SERVER"], "true");
    EXPECT_EQ(env["HOME"], h);
}

TEST_F(AppRunnersTest, FlutterRunsThroughItsPhasesAndQuitsOnQ) {
    // Covers a line for each phase, then one of the app's own lines after start-up. `quit_on_q`
    // lets the tool end by itself when it reads "q".
    scenario({{"flutter",
               {{"lines",
                 boost::json::array{"Launching lib/main.dart on iPhone 16 in debug mode...", "Running Xcode build...",
                                    "Xcode build done.", "Syncing files to device iPhone 16...",
                                    "A Dart VM Service on iPhone 16 is available at: http://x",
                                    "Flutter run key commands.", "hello from the app"}},
                {"quit_on_q", true},
                {"helper", true}}}});
    FlutterAppRunner runner(tools(), recorder(), logRecorder());
    run(runner.run("phone", "REQ", project().string(), "SIM-9"));
    // One line from the runner plus the seven the tool prints.
    ASSERT_TRUE(runUntil([&] { return countOf("build:progress") == 8; }));
    // Each line is rated on its own, with no memory of earlier ones: "hello from the app" matches
    // nothing and falls back to preparing at 5, even after 100 was reported.
    EXPECT_EQ(progressLines(), (Strings{"Starting Flutter run on SIM-9...|preparing|5",
                                        "Launching lib/main.dart on iPhone 16 in debug mode...|preparing|10",
                                        "Running Xcode build...|compiling|50", "Xcode build done.|installing|85",
                                        "Syncing files to device iPhone 16...|installing|90",
                                        "A Dart VM Service on iPhone 16 is available at: http://x|complete|100",
                                        "Flutter run key commands.|complete|100", "hello from the app|preparing|5"}));
    // Two lines reach the complete phase, yet completion is announced only once.
    EXPECT_EQ(countOf("build:complete"), 1u);
    auto call = toolCalls("flutter").at(0);
    EXPECT_EQ(call.at("args").as_array(), (boost::json::array{"run", "-d", "SIM-9"}));
    int tool = pidOf(call), helper = pidOf(call, "helper");

    // The next run quits the old one through "q": no signal, nothing logged.
    run(runner.run("phone", "REQ2", (temp_ / "missing").string(), "SIM-9"));
    // Checked without waiting: the old tool must be gone by the time run returns. Its helper may
    // take a little longer, hence the wait on the next line.
    EXPECT_FALSE(processAlive(tool));
    EXPECT_TRUE(runUntil([&] { return !processAlive(helper); }, bexil::testing::scaled(std::chrono::seconds(2))));
    for (const auto& line : logs()) EXPECT_EQ(line.find("SIGTERM"), std::string::npos) << line;
    auto last = sent();
    EXPECT_EQ(last[last.size() - 2]["output"], "Starting Flutter run on SIM-9...");
    EXPECT_TRUE(last.back()["message"].starts_with("Failed to launch `flutter run`: ")) << last.back()["message"];
    EXPECT_TRUE(last.back()["message"].ends_with(". Is `flutter` on PATH?"));
    EXPECT_EQ(last.back().id, "REQ2");
}

TEST_F(AppRunnersTest, AToolPrintingFlatOutIsReadOnlyAsFastAsItsLinesAreReported) {
    // 64 MiB, far more than pipes and read buffers hold, so a tool whose output is not being read
    // cannot finish writing it.
    constexpr std::int64_t kFlood = 64 * 1024 * 1024;
    // Whichever pipe the tool prints to.
    for (const char* stream : {"stdout", "stderr"}) {
        SCOPED_TRACE(stream);
        scenario({{"flutter", {{"flood_bytes", kFlood}, {"flood_stream", stream}}}});
        // The first line of the flood is never reported: the phone's side
        // stands still from there on.
        auto record = recorder();
        // Stands in for a slow phone: the send of the first flood line waits on an hour-long
        // timer, so the runner's await does not return during the test. The parameters are taken
        // by value, so they live in the coroutine frame across that wait.
        SendPacket stalling = [this, record](WSPacket packet, std::string clientId) -> boost::asio::awaitable<void> {
            if (packet.value("output").value_or("").starts_with("zzz")) {
                boost::asio::steady_timer never(io_, std::chrono::hours(1));
                co_await never.async_wait(boost::asio::use_awaitable);
            }
            co_await record(std::move(packet), std::move(clientId));
        };
        FlutterAppRunner runner(tools(), stalling, logRecorder());
        run(runner.run("phone", "REQ", project().string(), "SIM-9"));
        const auto calls = toolCalls("flutter");
        ASSERT_TRUE(runUntil([&] { return toolCalls("flutter").size() > calls.size(); }));
        const int tool = pidOf(toolCalls("flutter").back());

        // What the tool wrote stops growing, well short of its flood.
        std::int64_t last = -1;
        bool still = false;
        auto sampled = std::chrono::steady_clock::now();
        ASSERT_TRUE(runUntil(
            [&] {
                // Samples at most every 200 ms and repeats the last verdict in between; comparing
                // on every poll would take two quick looks for a standstill.
                if (still || std::chrono::steady_clock::now() - sampled < std::chrono::milliseconds(200)) return still;
                sampled = std::chrono::steady_clock::now();
                auto now = bexil::testing::bytesWritten(tool);
                // Two equal samples count only above zero. Samples 0 and 0 mean the tool has not
                // begun to write, while 150000 twice means it is blocked.
                still = now == last && now > 0;
                last = now;
                return still;
            },
            bexil::testing::scaled(std::chrono::seconds(20))));
        // The limit is 8 MiB, which leaves room for what pipes and buffers take in before the tool
        // blocks.
        EXPECT_LT(last, kFlood / 8);
    }
}

TEST_F(AppRunnersTest, FlutterEnvironmentAddsOnlyExistingFolders) {
    FlutterAppRunner runner(tools(), recorder(), logRecorder());
    auto plain = runner.buildEnvironment()["PATH"];
    fs::create_directories(home() / "flutter/bin");
    // The environment is worked out anew on each call, so a folder created in between is picked up
    // by the same runner.
    auto with = runner.buildEnvironment()["PATH"];
    auto inherited = bin().string() + ":/usr/bin:/bin";
    EXPECT_TRUE(plain.ends_with(inherited)) << plain;
    EXPECT_EQ(plain.find(home().string()), std::string::npos) << plain;
    EXPECT_TRUE(with.ends_with(home().string() + "/flutter/bin:" + inherited)) << with;
    // An empty PATH entry would mean the current directory, so a skipped folder must not leave its
    // separator behind.
    EXPECT_EQ(with.find("::"), std::string::npos);
}

// Similar lines have to land in different phases: "Installing pods" is preparation at 15, while
// "Installing App.app" is the install step at 92. The Flutter table ignores case, as "LAUNCHING"
// shows, and an unknown line gives preparing at 5.
TEST(AppRunnerPhases, FollowTheTablesInOrder) {
    using P = std::pair<std::string, int>;
    EXPECT_EQ(ExpoAppRunner::progressPhase("Installing pods"), P("preparing", 15));
    EXPECT_EQ(ExpoAppRunner::progressPhase("Reinstall of things"), P("compiling", 40));
    EXPECT_EQ(ExpoAppRunner::progressPhase("Installing App.app"), P("installing", 92));
    EXPECT_EQ(ExpoAppRunner::progressPhase("Successfully launched"), P("complete", 100));
    EXPECT_EQ(FlutterAppRunner::progressPhase("LAUNCHING app.dart"), P("preparing", 10));
    EXPECT_EQ(FlutterAppRunner::progressPhase("Running pod install..."), P("preparing", 15));
    EXPECT_EQ(FlutterAppRunner::progressPhase("An Observatory debugger is up"), P("complete", 100));
    EXPECT_EQ(FlutterAppRunner::progressPhase("whatever"), P("preparing", 5));
    // Inside single quotes a shell cannot escape a quote, so it is closed, an escaped quote added
    // and a new one opened: a'b becomes 'a'\''b'.
    EXPECT_EQ(ExpoAppRunner::commandLine("a'b"), "npx --no-install expo run:ios --device 'a'\\''b'");
}

}  // namespace
}  // namespace bexil::mobile::testing
