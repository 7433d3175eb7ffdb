/*
 * Runs HotReloadService through whole sessions against scripted Xcode tools and checks the packets
 * sent to the client, the simctl calls and the log. A start picks a scheme and a simulator,
 * builds, installs and launches the app, then watches the project; a saved Swift file leads to
 * another build and a relaunch. Scripted builds are used up in order, the first by the start and
 * the next by the reload. Other tests cover failed builds, overlapping changes, a second start and
 * missing tools.
 */
#include "daemon/mobile/HotReloadService.hpp"

#include "MobileFixture.hpp"
#include "support/Eventually.hpp"

namespace bexil::mobile::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Scripts one build: its output lines, exit status and error lines, plus the bundle id that the
// service later uses to launch and terminate the app. The defaults describe a build that succeeds.
boost::json::object buildOf(boost::json::array stdoutLines, int status = 0, boost::json::array stderrLines = {}) {
    return {{"stdout", std::move(stdoutLines)},
            {"status", status},
            {"stderr", std::move(stderrLines)},
            {"bundle_id", "com.example.App"},
            {"plist", "binary"}};
}

class HotReloadServiceTest : public MobileFixture {
protected:
    // An empty App.xcodeproj folder is enough for the service to accept the project, as the build
    // itself is scripted.
    HotReloadServiceTest() {
        fs::create_directories(project() / "App.xcodeproj");
        write(project() / "Sources" / "Home.swift");
    }
    fs::path project() const { return temp_ / "project"; }
    void write(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "struct Home {}\n";
    }
    std::shared_ptr<HotReloadService> service() { return HotReloadService::create(tools(), recorder(), logRecorder()); }

    // Offers two simulators on different iOS versions and three schemes, one of them for tests, so
    // a start without a given scheme or simulator has a real choice to make.
    boost::json::object baseScenario(boost::json::array builds) {
        return {{"available",
                 listing({{"iOS-17-5", {device("OLD", "iPhone 15")}}, {"iOS-18-0", {device("NEW", "iPhone 16")}}})},
                {"schemes", R"({"project":{"schemes":["AppTests","App","Other"]}})"},
                {"builds", std::move(builds)}};
    }
};

TEST_F(HotReloadServiceTest, StartsBuildsInstallsLaunchesAndReloadsASavedFile) {
    scenario(
        baseScenario({buildOf({"CompileSwift normal arm64 /p/Home.swift", "** BUILD SUCCEEDED **"}),
                      buildOf({"CompileSwift normal arm64 /p/Home.swift", "warning: meh", "** BUILD SUCCEEDED **"})}));
    auto s = service();
    // Empty scheme and simulator make the service choose: "AppTests" is left out and "App" is the
    // first of the rest, and NEW on iOS 18.0 wins over OLD on 17.5.
    run(s->startSession("client-1", "REQ-1", project().string(), "", "", "Debug"));
    // These eleven packets are the complete start; the reload checks below rely on that number.
    EXPECT_EQ(actions(),
              (Strings{"build:progress", "hotreload:status:booting", "simulator:status:booted", "build:progress",
                       "build:progress", "build:progress", "build:progress", "simulator:status:installing",
                       "simulator:status:launching", "build:complete", "hotreload:status:watching"}));
    auto packets = sent();
    EXPECT_EQ(packets[0]["output"], "Using scheme: App");
    EXPECT_EQ(packets[2]["simulatorUDID"], "NEW");
    EXPECT_EQ(packets[3]["output"], "Building App...");
    EXPECT_EQ(packets[8]["appBundleId"], "com.example.App");
    EXPECT_EQ(packets[9].id, "REQ-1");
    EXPECT_EQ(packets[9]["simulatorUDID"], "NEW");
    for (const auto& p : packets) EXPECT_EQ(p.clientId, "client-1");
    EXPECT_TRUE(logged("[HotReload] Build & Run: path=" + project().string() + ", scheme=, sim="));
    EXPECT_TRUE(logged("[HotReload] Auto-detected schemes: [\"App\", \"Other\"]"));

    write(project() / "Sources" / "Home.swift");
    // The last packet of the start is already "watching", so the size check is needed; without it
    // the wait would end before the reload had begun.
    ASSERT_TRUE(runUntil([&] { return actions().back() == "hotreload:status:watching" && actions().size() > 11; },
                         bexil::testing::scaled(std::chrono::seconds(10))));
    auto reload = sent();
    // Drops the packets of the start, so that index 0 is the first packet of the reload.
    reload.erase(reload.begin(), reload.begin() + 11);
    Strings reloadActions;
    // A field the packet does not have reads as "<absent>", which keeps the expected list exact
    // for packets without a status.
    for (const auto& p : reload) reloadActions.push_back(p.action + ":" + p["status"]);
    EXPECT_EQ(reloadActions,
              (Strings{"hotreload:status:compiling", "build:progress:<absent>", "hotreload:status:installing",
                       "hotreload:status:relaunching", "hotreload:injection:<absent>", "hotreload:status:watching"}));
    EXPECT_EQ(reload[0]["file"], "Home.swift");
    EXPECT_EQ(reload[1]["phase"], "complete");
    EXPECT_EQ(reload[4]["classesChanged"], "warm-relaunch");
    EXPECT_EQ(reload[5]["file"], "<absent>");
    auto args = xcrunArgs();
    auto terminate = std::find(args.begin(), args.end(), Strings{"simctl", "terminate", "NEW", "com.example.App"});
    ASSERT_NE(terminate, args.end());
    // The launch must directly follow the terminate, so the running app is replaced by the new
    // build.
    EXPECT_EQ(*(terminate + 1), (Strings{"simctl", "launch", "NEW", "com.example.App"}));
    auto session = run(s->session());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->reloadCount, 1);
}

TEST_F(HotReloadServiceTest, AGivenSimulatorIsTakenAsItIsAndABuildFailureEndsTheStart) {
    // The output says only that the build failed; the reason is in the error lines, and that is
    // what the client must receive.
    scenario(baseScenario({buildOf({"** BUILD FAILED **"}, 65, {"a.swift:1: error: nope"})}));
    auto s = service();
    // "GIVEN" is not among the listed simulators. It is used without a lookup and reported as
    // booted straight away.
    run(s->startSession("c", "REQ", project().string(), "App", "GIVEN", "Release"));
    EXPECT_EQ(actions(), (Strings{"simulator:status:booted", "build:progress", "build:progress", "build:error"}));
    EXPECT_EQ(sent()[0]["simulatorUDID"], "GIVEN");
    EXPECT_EQ(sent().back()["message"], "a.swift:1: error: nope");
    EXPECT_EQ(sent().back().id, "REQ");
    EXPECT_TRUE(logged("[HotReload] Error: a.swift:1: error: nope"));
    // A start that fails leaves no session behind, unlike a failed reload.
    EXPECT_FALSE(run(s->session()));
    // Joins the tool and its subcommand into one word, so "simctlboot" stands for `simctl boot`,
    // which must not be called for a simulator the client named.
    for (const auto& args : xcrunArgs()) EXPECT_NE(args[0] + args[1], "simctlboot");
}

TEST_F(HotReloadServiceTest, AFailedReloadIsRecoverableAndTheNextSaveIsSkippedWhileOneRuns) {
    // The first build serves the start, the second fails the reload.
    scenario(baseScenario(
        {buildOf({"** BUILD SUCCEEDED **"}),
         buildOf({"CompileSwift normal /p/Home.swift", "/p/Home.swift:3: error: bad", "** BUILD FAILED **"}, 65,
                 {"/p/Home.swift:3: error: bad"})}));
    auto s = service();
    run(s->startSession("c", "REQ", project().string(), "App", "SIM", "Debug"));
    // Marks where the start's packets end, so the reload can be looked at alone.
    auto before = sent().size();
    // Two reports at once: the second arrives while the first reloads.
    auto first = (project() / "Sources" / "Home.swift").string();
    auto second = (project() / "Sources" / "Other.swift").string();
    bool done1 = false, done2 = false;
    // Calls the handler directly instead of saving files, so that both changes are under way
    // together. The first runs until it has to wait for its build, and the second then finds a
    // reload in progress. The completion handlers only set flags, which the wait below needs to
    // know that both have ended.
    boost::asio::co_spawn(io_, s->handleFileChange(first), [&](std::exception_ptr) { done1 = true; });
    boost::asio::co_spawn(io_, s->handleFileChange(second), [&](std::exception_ptr) { done2 = true; });
    ASSERT_TRUE(runUntil([&] { return done1 && done2; }, bexil::testing::scaled(std::chrono::seconds(10))));
    auto reload = sent();
    reload.erase(reload.begin(), reload.begin() + static_cast<long>(before));
    Strings got;
    for (const auto& p : reload) got.push_back(p.action + ":" + p["status"] + ":" + p["phase"]);
    // All five packets belong to the first change; the skipped one sends nothing and leaves only a
    // log line. After the error the service goes back to watching.
    EXPECT_EQ(got, (Strings{"hotreload:status:compiling:<absent>", "build:progress:<absent>:compiling",
                            "build:progress:<absent>:error", "hotreload:error:<absent>:<absent>",
                            "hotreload:status:watching:<absent>"}));
    EXPECT_EQ(reload[3]["message"], "/p/Home.swift:3: error: bad");
    EXPECT_EQ(reload[3]["recoverable"], "true");
    EXPECT_TRUE(logged("[HotReload] Skipping " + second + " — reload in progress"));
    // The session outlives the failed build, so the next save can try again.
    EXPECT_TRUE(run(s->session()));
}

TEST_F(HotReloadServiceTest, ANewStartEndsTheOldSessionEvenWhenItFails) {
    // One build is enough, because the second start fails before it gets to building.
    scenario(baseScenario({buildOf({"** BUILD SUCCEEDED **"})}));
    auto s = service();
    run(s->startSession("c", "REQ", project().string(), "App", "SIM", "Debug"));
    ASSERT_TRUE(run(s->session()));
    run(s->startSession("c", "REQ2", (temp_ / "nowhere").string(), "App", "SIM", "Debug"));
    auto args = xcrunArgs();
    // The old app is terminated even though the new project turns out to be missing: ending the
    // old session does not depend on the new start succeeding.
    EXPECT_NE(std::find(args.begin(), args.end(), Strings{"simctl", "terminate", "SIM", "com.example.App"}),
              args.end());
    EXPECT_EQ(sent().back()["message"], "No .xcodeproj or .xcworkspace found in " + (temp_ / "nowhere").string());
    EXPECT_FALSE(run(s->session()));
    // No session: a reported change does nothing.
    auto count = sent().size();
    // A late change report can still arrive after the session has ended, and it must not send
    // anything.
    run(s->handleFileChange((project() / "Sources" / "Home.swift").string()));
    EXPECT_EQ(sent().size(), count);
}

TEST_F(HotReloadServiceTest, WithoutXcodeToolsTheStartSaysWhatIsMissing) {
    // Without xcrun neither the schemes nor the simulators can be listed, so each start fails at
    // the first thing it has to look up.
    fs::remove(xcrun());
    auto s = service();
    run(s->startSession("c", "REQ", project().string(), "", "", "Debug"));
    EXPECT_EQ(sent().back()["message"], "No Xcode schemes found in " + project().string());
    // Naming the scheme gets past the scheme lookup, so this start fails one step later, at the
    // choice of a simulator.
    run(s->startSession("c", "REQ", project().string(), "App", "", "Debug"));
    EXPECT_EQ(sent().back()["message"], "No iOS Simulator available");
}

}  // namespace
}  // namespace bexil::mobile::testing
