// Mobile builds end to end: `bexil --headless` as a real process with
// stand-ins for xcrun, npx and flutter on its PATH, driven by a phone on the
// LAN (and one through the relay) with "build:start" and "simulator:list".
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/FakeMobileTools.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeMobileTools;
using testing::TlsWsClient;
using Strings = std::vector<std::string>;

// A missing key comes back as the text "<absent>", so a comparison that fails prints it, and a
// test can expect the absence itself, as the reload steps do for the build:progress packet that
// carries no file.
std::string value(const WSPacket& packet, std::string_view key) {
    auto v = packet.value(key);
    return v ? std::string(*v) : "<absent>";
}

// The status is joined to the action so that packets of one action can be told apart:
// hotreload:status with status "watching" gives "hotreload:status:watching", while a packet
// without a status, such as build:complete, keeps its bare action name.
std::string label(const WSPacket& packet) {
    auto text = std::string(rawValue(packet.action()));
    if (auto status = packet.value("status")) text += ":" + std::string(*status);
    return text;
}

// Packets from the phone's socket up to the first with that label.
std::vector<WSPacket> until(TlsWsClient& phone, const std::string& wanted,
                            std::chrono::milliseconds limit = bexil::testing::scaled(30s)) {
    std::vector<WSPacket> got;
    // One deadline covers the whole wait, and a read gets just the time that remains, so a steady
    // flow of other packets can't stretch the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto packet = phone.readPacket(left);
        if (!packet) break;
        got.push_back(*packet);
        // The wanted packet is already in the list here, so callers find it with back(). Packets
        // after it stay unread for the next call.
        if (label(*packet) == wanted) return got;
    }
    // This failure is non-fatal: the test carries on with the packets read so far, and its later
    // comparisons show how far the sequence got.
    ADD_FAILURE() << "no " << wanted << " after " << got.size() << " packets";
    return got;
}

// Joins three fields into one string so that whole progress sequences compare at once, for example
// "Building App...|preparing|0".
std::string progressOf(const WSPacket& p) {
    return value(p, "output") + "|" + value(p, "phase") + "|" + value(p, "percent");
}

// The daemon's live descendants that run a tool or a shell.
Strings toolDescendants(int root) {
    // The whole table is read before any ancestry is followed, because /proc may list a child
    // before its parent.
    std::map<int, int> parents;
    std::map<int, std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may exit between the listing and this read. The text is then empty, no
        // parenthesis is found, and the entry is skipped.
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name in parentheses may itself hold spaces or parentheses, hence the first '(' and
        // the last ')'. In "42 (a) b) S 7" the name is "a) b", the state S sits at close + 2 and
        // the parent pid 7 starts at close + 4.
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
        // A zombie has already finished and merely waits to be reaped, so it doesn't count as
        // live.
        if (text[close + 2] == 'Z') continue;
        int pid = std::stoi(name);
        parents[pid] = std::atoi(text.c_str() + close + 4);
        names[pid] = text.substr(open + 1, close - open - 1);
    }
    Strings found;
    for (const auto& [pid, parent] : parents) {
        // Climbs from the parent, so root itself is never reported. With root 100, zsh 200 under
        // it and python3 300 under that, pid 300 climbs 200, then 100, and matches. An unknown
        // parent gives 0 and ends the climb. The count() test keeps operator[] from adding entries
        // to the map being iterated, and the hop limit ends a loop that an inconsistent snapshot
        // could form.
        for (int up = parent, hops = 0; up > 1 && hops < 64; up = parents.count(up) ? parents[up] : 0, ++hops) {
            if (up != root) continue;
            const auto& n = names[pid];
            // Other children of the daemon are left out by name. The prefix test for python also
            // accepts versioned names such as python3.
            if (n == "zsh" || n == "sleep" || n.rfind("python", 0) == 0 || n == "npx" || n == "flutter" || n == "xcrun")
                found.push_back(std::to_string(pid) + " " + n);
            break;
        }
    }
    return found;
}

// A killed process lingers in the table until it has run its exit: these
// wait for it to go.
bool goneFromTheTable(int pid) {
    return testing::eventually([pid] { return !FakeMobileTools::processAlive(pid); });
}
Strings toolDescendantsOnceGone(int root) {
    Strings left;
    // The list is refilled at each poll, so if the wait runs out the caller gets the last
    // survivors with pid and name, and the failed comparison prints them.
    testing::eventually([&] { return (left = toolDescendants(root)).empty(); });
    return left;
}

class MobileOverLanTest : public ::testing::Test {
protected:
    MobileOverLanTest() {
        auto environment = tools_.environment();
        // Moves the cache into the temporary folder, where the test can inspect it without
        // touching the user's own.
        environment["XDG_CACHE_HOME"] = (root_.path() / "cache").string();
        // The daemon is built here but not started: a test writes its scenario first and then
        // calls start().
        daemon_ = std::make_unique<testing::HeadlessDaemon>(
            testing::HeadlessDaemon::Options{BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, environment, {}});
    }

    // Declaration order matters: tools_ is built from root_'s path, and destruction runs in
    // reverse, so the daemon goes first and the folder last.
    testing::TempFolder root_{"bexil-mobile-lan"};
    FakeMobileTools tools_{root_.path() / "tools"};
    std::unique_ptr<testing::HeadlessDaemon> daemon_;
};

TEST_F(MobileOverLanTest, ListsBootsBuildsLaunchesAndReloadsAnXcodeApp) {
    auto app = daemon_->home() / "App";
    FakeMobileTools::xcodeProject(app, "App");
    const std::string errorLine = app.string() + "/Sources/ContentView.swift:2:5: error: cannot find 'y' in scope";
    // The runtimes are listed out of order, and as text "9-3" would rank above "18-0", so the
    // expected order needs a numeric comparison. AppTests precedes App, so taking the first scheme
    // would fail. The two builds are answered in turn: the first fails with status 65, the second
    // succeeds.
    tools_.scenario(json::object{
        {"booted", FakeMobileTools::listing({})},
        {"available", FakeMobileTools::listing({{"iOS-9-3", {FakeMobileTools::device("OLD", "iPhone 6s")}},
                                                {"iOS-18-0", {FakeMobileTools::device("NEW", "iPhone 16")}},
                                                {"iOS-17-5", {FakeMobileTools::device("MID", "iPhone 15")}}})},
        {"schemes", json::serialize(json::object{{"project", {{"schemes", json::array{"AppTests", "App"}}}}})},
        {"builds",
         json::array{json::object{{"stdout", json::array{"SwiftCompile normal arm64 Sources/ContentView.swift",
                                                         errorLine, "** BUILD FAILED **"}},
                                  {"stderr", json::array{errorLine, "note: not an error line"}},
                                  {"status", 65}},
                     json::object{{"stdout", json::array{"CompileSwift normal arm64 Sources/ContentView.swift",
                                                         "Ld App normal", "** BUILD SUCCEEDED **"}},
                                  {"plist", "binary"},
                                  {"bundle_id", "com.example.lan"}}}}});
    daemon_->start();
    auto phone = daemon_->lanPhone();

    auto listed = testing::request(*phone, WSPacket(WSAction::simulatorList), bexil::testing::scaled(20s));
    ASSERT_TRUE(listed) << daemon_->logs();
    ASSERT_EQ(listed->action(), WSAction::simulatorListResult);
    auto devices = json::parse(value(*listed, "devices"));
    Strings udids;
    for (const auto& d : devices.as_array()) udids.emplace_back(d.at("udid").as_string());
    EXPECT_EQ(udids, (Strings{"NEW", "MID", "OLD"}));

    // A build that fails shows its progress and its error lines.
    WSPacket failing(WSAction::buildStart,
                     WSPacket::Payload{{"path", "~/App"}, {"scheme", "App"}, {"simulatorUDID", "NEW"}});
    phone->sendPacket(failing);
    auto failed = until(*phone, "build:error");
    Strings progress;
    for (const auto& p : failed)
        if (p.action() == WSAction::buildProgress) progress.push_back(progressOf(p));
    // The error line is on both stdout and stderr but is expected once, and the stderr note is not
    // expected at all.
    EXPECT_EQ(progress, (Strings{"Building App...|preparing|0", "Compiling ContentView.swift|compiling|0",
                                 "SwiftCompile normal arm64 Sources/ContentView.swift|compiling|4",
                                 errorLine + "|compiling|4", "** BUILD FAILED **|error|5"}));
    // The closing packet carries the id of the request, which ties the result to the build that
    // was asked for.
    EXPECT_EQ(failed.back().id(), failing.id());
    EXPECT_EQ(value(failed.back(), "message"), errorLine);

    // Without scheme or simulator: the scheme is found, the newest simulator booted.
    WSPacket start(WSAction::buildStart, WSPacket::Payload{{"path", "~/App"}});
    phone->sendPacket(start);
    auto started = until(*phone, "hotreload:status:watching");
    Strings steps;
    for (const auto& p : started)
        if (p.action() != WSAction::buildProgress) steps.push_back(label(p));
    EXPECT_EQ(steps, (Strings{"hotreload:status:booting", "simulator:status:booted", "simulator:status:installing",
                              "simulator:status:launching", "build:complete", "hotreload:status:watching"}));
    EXPECT_EQ(value(started.front(), "output"), "Using scheme: App");
    // The wait ended on the watching status, so build:complete is the packet just before it. If
    // fewer than two packets came, the index wraps round and at() throws.
    auto complete = started.at(started.size() - 2);
    EXPECT_EQ(complete.id(), start.id());
    EXPECT_EQ(value(complete, "appBundleId"), "com.example.lan");
    EXPECT_EQ(value(complete, "simulatorUDID"), "NEW");

    Strings verbs;
    std::string installed;
    for (const auto& args : tools_.xcrunArgs()) {
        if (args.at(0) != "simctl") continue;
        // For "list" the fourth argument is added, which separates the available query from the
        // booted one. Two builds were started, yet boot, install and launch are each expected
        // once, since the failed build must not reach the simulator.
        verbs.push_back(args.at(1) + (args.size() > 3 && args.at(1) == "list" ? " " + args.at(3) : ""));
        if (args.at(1) == "install") installed = args.at(3);
    }
    EXPECT_EQ(verbs,
              (Strings{"list available", "list booted", "list available", "list booted", "boot", "install", "launch"}));
    auto cache = root_.path() / "cache" / "Bexil" / "HotReload";
    // A prefix test: the added slash keeps a sibling folder whose name merely begins with
    // HotReload from matching.
    EXPECT_EQ(installed.rfind(cache.string() + "/", 0), 0u) << installed;
    struct stat info {};
    ASSERT_EQ(::stat(cache.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: the owner has full access and
    // nobody else has any.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A saved Swift file is rebuilt, reinstalled and relaunched.
    auto saved = std::chrono::steady_clock::now();
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the wait begins.
    std::ofstream(app / "Sources" / "Detail.swift") << "struct Detail {}\n";
    auto reloaded = until(*phone, "hotreload:injection");
    // The clock was read before the write, so the measured time covers the whole delay. As a lower
    // bound, it can't fail because the machine is slow.
    EXPECT_GE(std::chrono::steady_clock::now() - saved, 300ms);
    Strings reloadSteps;
    for (const auto& p : reloaded) reloadSteps.push_back(label(p) + " " + value(p, "file"));
    EXPECT_EQ(reloadSteps, (Strings{"hotreload:status:compiling Detail.swift", "build:progress <absent>",
                                    "hotreload:status:installing Detail.swift",
                                    "hotreload:status:relaunching Detail.swift", "hotreload:injection Detail.swift"}));
    EXPECT_EQ(value(reloaded.back(), "classesChanged"), "warm-relaunch");
    // The previous wait stopped at the injection packet, so the return to watching is still to be
    // read from the socket.
    EXPECT_EQ(label(until(*phone, "hotreload:status:watching").back()), "hotreload:status:watching");

    // The relay phone gets its answers sealed, to itself.
    auto relay = daemon_->relayPhone();
    WSPacket relayList(WSAction::simulatorList);
    relay->send(relayList);
    auto answer = relay->untilAnswer(relayList.id(), bexil::testing::scaled(20s));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back().action(), WSAction::simulatorListResult);
}

TEST_F(MobileOverLanTest, ExpoAndFlutterRunThroughTheirPhasesAndLeaveNoChildAfterTheirStop) {
    auto expo = daemon_->home() / "expo-app";
    FakeMobileTools::expoProject(expo);
    fs::create_directories(daemon_->home() / "flutter_app");
    tools_.scenario(json::object{
        {"booted", FakeMobileTools::listing({{"iOS-18-0", {FakeMobileTools::device("NEW", "iPhone 16", "Booted")}}})},
        {"npx", json::object{{"lines", json::array{"Starting Metro Bundler", "› Compiling expo-app",
                                                   "› Opening on iOS...", "Logs for your project will appear below."}},
                             {"helper", true}}},
        {"flutter", json::object{{"lines", json::array{"Launching lib/main.dart on iPhone 16 in debug mode...",
                                                       "Running Xcode build...", "Xcode build done.",
                                                       "Flutter run key commands."}},
                                 {"quit_on_q", true}}}});
    daemon_->start();
    auto phone = daemon_->lanPhone();

    // Returns the packet it sent so that a caller can compare its id with that of the answer.
    auto expoStart = [&](std::string path) {
        WSPacket start(WSAction::buildStart, WSPacket::Payload{{"path", std::move(path)}, {"runner", "expo"}});
        phone->sendPacket(start);
        return start;
    };
    expoStart("~/expo-app");
    auto ran = until(*phone, "build:complete");
    Strings progress;
    for (const auto& p : ran)
        if (p.action() == WSAction::buildProgress) progress.push_back(progressOf(p));
    EXPECT_EQ(progress, (Strings{"Working directory: " + expo.string() + "|preparing|2",
                                 "Starting Expo build + Metro (inline, CI=1)...|preparing|5",
                                 "Starting Metro Bundler|starting metro|20", "› Compiling expo-app|compiling|50",
                                 "› Opening on iOS...|launching|97"}));
    auto call = tools_.calls("npx.calls.jsonl").at(0);
    EXPECT_EQ(FakeMobileTools::arguments(call), (Strings{"--no-install", "expo", "run:ios", "--device", "NEW"}));
    auto firstRun = tools_.toolPids("npx");
    // Fatal on purpose: with no pids recorded, the later loop over firstRun would pass without
    // checking anything.
    ASSERT_EQ(firstRun.size(), 2u);

    // Another start of the runner stops the first run, its helper included.
    expoStart("~/expo-app");
    until(*phone, "build:complete");
    for (int pid : firstRun) EXPECT_TRUE(goneFromTheTable(pid)) << pid;
    // A start whose path doesn't exist is answered with an error, and the run that was active must
    // still be stopped by it.
    auto refused = expoStart("~/gone");
    auto error = until(*phone, "build:error").back();
    EXPECT_EQ(error.id(), refused.id());
    EXPECT_EQ(value(error, "message"), "Workspace path does not exist: " + (daemon_->home() / "gone").string());
    // The recorded pids are checked as well as the descendants, because a helper whose parent has
    // died may be reparented away from the daemon and drop out of that walk.
    for (int pid : tools_.toolPids("npx")) EXPECT_TRUE(goneFromTheTable(pid)) << pid;
    EXPECT_EQ(toolDescendantsOnceGone(daemon_->pid()), Strings{});

    // Flutter on the booted simulator; its quit key ends it.
    phone->sendPacket(
        WSPacket(WSAction::buildStart, WSPacket::Payload{{"path", "~/flutter_app"}, {"runner", "flutter"}}));
    ran = until(*phone, "build:complete");
    // The vector still holds the Expo lines, which would otherwise precede the Flutter ones in the
    // comparison.
    progress.clear();
    for (const auto& p : ran)
        if (p.action() == WSAction::buildProgress) progress.push_back(progressOf(p));
    EXPECT_EQ(progress, (Strings{"Starting Flutter run on NEW...|preparing|5",
                                 "Launching lib/main.dart on iPhone 16 in debug mode...|preparing|10",
                                 "Running Xcode build...|compiling|50", "Xcode build done.|installing|85",
                                 "Flutter run key commands.|complete|100"}));
    auto flutterRun = tools_.toolPids("flutter");
    ASSERT_EQ(flutterRun.size(), 1u);
    // Proves that the search does find a running tool, so the empty results expected elsewhere
    // carry weight.
    EXPECT_FALSE(toolDescendants(daemon_->pid()).empty());

    phone->sendPacket(WSPacket(WSAction::buildStart, WSPacket::Payload{{"path", "~/gone"}, {"runner", "flutter"}}));
    error = until(*phone, "build:error").back();
    // Just the start of the message is fixed; the whole text is printed if the prefix doesn't
    // match.
    EXPECT_EQ(value(error, "message").rfind("Failed to launch `flutter run`: ", 0), 0u) << value(error, "message");
    EXPECT_TRUE(goneFromTheTable(flutterRun.front()));
    EXPECT_EQ(toolDescendantsOnceGone(daemon_->pid()), Strings{});
}

}  // namespace
}  // namespace bexil
