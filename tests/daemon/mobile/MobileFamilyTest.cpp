#include "daemon/mobile/MobileFamily.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/mobile/ExpoAppRunner.hpp"
#include "daemon/mobile/FlutterAppRunner.hpp"
#include "daemon/mobile/HotReloadService.hpp"
#include "platform/linux/InotifyFileEventSource.hpp"
#include "platform/linux/LinuxProcessControl.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/DaemonHarness.hpp"
#include "support/FakeMobileTools.hpp"
#include "support/TempFolder.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::DaemonHarness;
using testing::FakeMobileTools;
using Strings = std::vector<std::string>;

const std::string kRelay = "relay";

std::string value(const WSPacket& packet, std::string_view key) {
    auto v = packet.value(key);
    // The marker keeps a missing key apart from an empty value: a finished Expo run has an
    // appBundleId of "", while the watching status after a reload has no file at all.
    return v ? std::string(*v) : "<absent>";
}

// Action, and the status where a packet has one.
std::string label(const WSPacket& packet) {
    // A hotreload:status packet whose status is watching becomes "hotreload:status:watching"; a
    // packet without a status keeps its bare action, such as "build:complete".
    auto text = std::string(rawValue(packet.action()));
    if (auto status = packet.value("status")) text += ":" + std::string(*status);
    return text;
}

// The mobile family in a daemon on the harness, with the stand-in tools on
// its PATH (or none at all) and a phone through the relay.
class MobileFamilyTest : public ::testing::Test {
protected:
    // Has to run before send() or until(), as the harness and the phone's session are null until
    // then.
    void startDaemon(bool withTools = true) {
        fs::create_directories(home());
        fs::create_directories(temp_.path() / "empty-bin");
        HostEnvironment host;
        // Without tools PATH names a folder that exists but is empty, so a search for npx or
        // flutter finds nothing, whatever the test machine has installed.
        host.variables =
            withTools ? tools_.environment() : EnvironmentMap{{"PATH", (temp_.path() / "empty-bin").string()}};
        host.variables["HOME"] = home().string();
        // Home and cache both lie in the temporary folder, so build products stay out of the real
        // user's cache and their folder can be checked.
        host.variables["XDG_CACHE_HOME"] = (temp_.path() / "cache").string();
        host.homeDirectory = home().string();

        mobile::MobileFamily::Dependencies deps;
        deps.launcher = std::make_shared<PosixProcessLauncher>();
        deps.fileEvents = std::make_shared<InotifyFileEventSource>(*clock_);
        deps.processControl = std::make_shared<LinuxProcessControl>();
        deps.clock = clock_;
        deps.host = host;
        deps.tools = mobile::mobileToolPaths(host);
        // The inner lambda holds its own copy of deps, so it does not depend on this function's
        // locals. It hands the family over to its caller and keeps only plain pointers to the
        // family and its book, which are valid as long as the harness keeps that family.
        h_ = std::make_unique<DaemonHarness>([this, deps](DaemonServices& s) {
            testing::replaceFamily(s, "mobile", [this, deps](DaemonContext& context) {
                auto family = std::make_unique<mobile::MobileFamily>(context, deps);
                family_ = family.get();
                book_ = &family->book();
                return family;
            });
        });
        phone_ = h_->establishRelaySession();
    }

    fs::path home() const { return temp_.path() / "home"; }

    void send(const WSPacket& packet) { h_->deliver(DaemonHarness::seal(*phone_, packet), kRelay); }

    // Every packet the phone got and no until() has returned yet.
    void receive() {
        // The harness gives the whole list each time and seen_ counts what was already copied.
        // With seen_ at 3 and five packets in the list, numbers 3 and 4 are appended; a call with
        // nothing new appends nothing.
        auto all = h_->openedRelayPackets(*phone_);
        for (auto i = seen_; i < all.size(); ++i) pending_.push_back(all[i]);
        seen_ = all.size();
    }
    // Pumps until a packet with that label arrives; every packet up to it.
    std::vector<WSPacket> until(const std::string& wanted,
                                std::chrono::milliseconds limit = bexil::testing::scaled(15s)) {
        std::vector<WSPacket> got;
        bool found = false;
        // Stops at the first match and leaves later packets in pending_ for the next until().
        // Because found is kept outside the lambda, calls after the match take nothing more.
        auto take = [&] {
            while (!found && !pending_.empty()) {
                got.push_back(pending_.front());
                pending_.pop_front();
                found = label(got.back()) == wanted;
            }
            return found;
        };
        h_->runUntil(
            [&] {
                receive();
                return take();
            },
            limit);
        // If the limit passes first, the packets taken so far are returned, so the last label is
        // then not the wanted one.
        return got;
    }
    static Strings labels(const std::vector<WSPacket>& packets) {
        Strings out;
        for (const auto& p : packets) out.push_back(label(p));
        return out;
    }
    bool logged(const std::string& line) const {
        // Looks for the text anywhere in the debug log, so a part of a line is enough.
        return h_->daemon->state().debugLog().find(line) != std::string::npos;
    }

    // The order of the members matters. tools_ is built from the path of temp_, and members are
    // destroyed in reverse, so the harness with its daemon is gone before the clock, the tools and
    // the folder that it uses.
    testing::TempFolder temp_{"bexil-mobile-family"};
    FakeMobileTools tools_{temp_.path() / "tools"};
    std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
    std::unique_ptr<DaemonHarness> h_;
    std::unique_ptr<E2ECrypto> phone_;
    // Neither pointer owns anything; both are set when the harness builds the family.
    const mobile::MobileBook* book_ = nullptr;
    mobile::MobileFamily* family_ = nullptr;
    std::size_t seen_ = 0;
    std::deque<WSPacket> pending_;
};

json::object simulators() {
    // Nothing is booted, so a run has to boot the simulator it chooses. The runtimes are listed
    // out of order and include a watch, so that both sorting and filtering show in the result.
    return {{"booted", FakeMobileTools::listing({})},
            {"available", FakeMobileTools::listing({{"iOS-9-3", {FakeMobileTools::device("OLD", "iPhone 6s")}},
                                                    {"iOS-18-0", {FakeMobileTools::device("NEW", "iPhone 16")}},
                                                    {"watchOS-10-0", {FakeMobileTools::device("W", "Watch")}},
                                                    {"iOS-17-5", {FakeMobileTools::device("MID", "iPhone 15")}}})}};
}

TEST_F(MobileFamilyTest, ListsBuildsLaunchesAndReloadsAnXcodeAppThroughTheDaemon) {
    auto app = home() / "App";
    FakeMobileTools::xcodeProject(app, "App");
    auto s = simulators();
    // AppTests and Pods-App come before App, so taking the first scheme would be seen: the run
    // below must report "Using scheme: App".
    s["schemes"] =
        json::serialize(json::object{{"project", {{"schemes", json::array{"AppTests", "Pods-App", "App"}}}}});
    // One entry for each build in turn: the first start, the reload after a saved file, and the
    // rebuild that fails with status 65.
    s["builds"] = json::array{
        json::object{
            {"stdout", json::array{"CompileSwift normal arm64 " + (app / "Sources/ContentView.swift").string(),
                                   "Ld " + app.string() + "/App normal", "CodeSign App.app", "** BUILD SUCCEEDED **"}},
            {"bundle_id", "com.example.app"},
            {"plist", "binary"}},
        json::object{{"stdout", json::array{"CompileSwift normal arm64 ContentView.swift", "** BUILD SUCCEEDED **"}},
                     {"bundle_id", "com.example.app"}},
        json::object{
            {"stdout", json::array{"ContentView.swift:3:1: error: cannot find 'x' in scope", "** BUILD FAILED **"}},
            {"stderr", json::array{"ContentView.swift:3:1: error: cannot find 'x' in scope"}},
            {"status", 65}}};
    tools_.scenario(s);
    startDaemon();
    // Each daemon start brings new runners into the book.
    ASSERT_TRUE(book_ && !book_->hotReloadService);
    // Starting the daemon alone leaves the cache folder unmade; its place and mode are checked
    // after the first build.
    EXPECT_FALSE(fs::exists(temp_.path() / "cache"));
    // Called by hand to show that it fills the three entries of the book. The first service is
    // kept so that the second call can be seen to put another in its place.
    family_->createPerRunServices();
    ASSERT_TRUE(book_->hotReloadService && book_->expoRunner && book_->flutterRunner);
    auto bookService = book_->hotReloadService;
    family_->createPerRunServices();
    EXPECT_NE(book_->hotReloadService, bookService);

    WSPacket list(WSAction::simulatorList);
    send(list);
    auto answer = until("simulator:list_result");
    // The reply to a listing carries the id of its request, which is how the phone matches the
    // two.
    ASSERT_EQ(answer.back().id(), list.id());
    Strings udids;
    auto devices = json::parse(value(answer.back(), "devices"));
    for (const auto& d : devices.as_array()) udids.emplace_back(d.at("udid").as_string());
    // Newest runtime first, by version rather than by text; no watch.
    EXPECT_EQ(udids, (Strings{"NEW", "MID", "OLD"}));

    WSPacket start(WSAction::buildStart, WSPacket::Payload{{"path", app.string()}});
    // The request names only the path, so scheme, runner and simulator are left to the daemon, and
    // the received line logs the missing scheme and runner as nil.
    send(start);
    // The phone's next request is not held behind the run.
    WSPacket again(WSAction::simulatorList);
    send(again);
    auto meanwhile = until("simulator:list_result");
    EXPECT_EQ(meanwhile.back().id(), again.id());
    auto started = until("hotreload:status:watching");
    // While waiting for the listing, until() may have taken the run's first packets as well. They
    // go back in front, without the listing itself, so the sequence checked below does not depend
    // on how the two requests overlapped.
    started.insert(started.begin(), meanwhile.begin(), meanwhile.end() - 1);
    EXPECT_EQ(labels(started), (Strings{"build:progress", "hotreload:status:booting", "simulator:status:booted",
                                        "build:progress", "build:progress", "build:progress", "build:progress",
                                        "build:progress", "build:progress", "simulator:status:installing",
                                        "simulator:status:launching", "build:complete", "hotreload:status:watching"}));
    EXPECT_EQ(value(started[0], "output"), "Using scheme: App");
    EXPECT_EQ(value(started[2], "simulatorUDID"), "NEW");
    EXPECT_EQ(value(started[3], "output"), "Building App...");
    EXPECT_EQ(value(started[4], "output"), "Compiling ContentView.swift");
    Strings phases;
    // Packets 5 to 8 match the four lines of the first build's output: CompileSwift, Ld, CodeSign
    // and the success line, each with its own phase and percent.
    for (std::size_t i = 5; i < 9; ++i)
        phases.push_back(value(started[i], "phase") + "@" + value(started[i], "percent"));
    EXPECT_EQ(phases, (Strings{"compiling@4", "linking@85", "signing@95", "complete@100"}));
    EXPECT_EQ(value(started[10], "appBundleId"), "com.example.app");
    // The completion of an Xcode run answers the start request under the same id.
    EXPECT_EQ(started[11].id(), start.id());
    EXPECT_EQ(value(started[11], "simulatorUDID"), "NEW");
    EXPECT_TRUE(logged("[HotReload] handleBuildStart received: path=" + app.string() + " scheme=nil runner=nil"));

    // Boot, build, install and launch ran as simctl and xcodebuild calls; the
    // products went to our private folder.
    auto cache = temp_.path() / "cache" / "Bexil" / "HotReload";
    EXPECT_EQ(family_->buildCacheFolder(), cache.string());
    struct stat info {};
    ASSERT_EQ(::stat(cache.c_str(), &info), 0);
    // The mask drops the file type bits, leaving read, write and search for the owner and nothing
    // for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    Strings verbs;
    std::string installed;
    for (const auto& args : tools_.xcrunArgs()) {
        // A simctl call is named by its second argument. Of the other calls, the one with -list
        // asks for the schemes and the rest are builds.
        verbs.push_back(args.at(0) == "simctl" ? args.at(1) : args.at(1) == "-list" ? "-list" : "build");
        // The arguments are simctl, install, the simulator and the app's path, so the path is at
        // index 3.
        if (args.at(0) == "simctl" && args.at(1) == "install") installed = args.at(3);
    }
    // Two listings for the phone, the scheme listing, two for the choice
    // and one before the boot, then the boot and the rest in turn.
    ASSERT_EQ(verbs.size(), 10u);
    // The phone's second listing runs alongside the build, so the order of the first six calls can
    // vary. They are counted instead: five list calls, with the scheme listing as the sixth.
    EXPECT_EQ(std::count(verbs.begin(), verbs.begin() + 6, "list"), 5);
    EXPECT_EQ(Strings(verbs.begin() + 6, verbs.end()), (Strings{"boot", "build", "install", "launch"}));
    // A search limited to position 0 tests for a prefix; the rest of the folder name is left open.
    EXPECT_EQ(installed.rfind(cache.string() + "/BexilHotReload-DerivedData-", 0), 0u) << installed;

    // A saved Swift file reloads after the quiet time.
    auto saved = std::chrono::steady_clock::now();
    std::ofstream(app / "Sources" / "ContentView.swift") << "struct ContentView { let x = 1 }\n";
    auto compiling = until("hotreload:status:compiling");
    auto waited = std::chrono::steady_clock::now() - saved;
    // The time was taken before the write, so a slow write can only lengthen the measured wait. A
    // rebuild that began without the quiet time would come in under this bound.
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(value(compiling.back(), "file"), "ContentView.swift");
    auto reloaded = until("hotreload:status:watching");
    // The compiling status was used up by the until() before, so this list begins with the build's
    // progress.
    EXPECT_EQ(labels(reloaded),
              (Strings{"build:progress", "hotreload:status:installing", "hotreload:status:relaunching",
                       "hotreload:injection", "hotreload:status:watching"}));
    EXPECT_EQ(value(reloaded[0], "phase"), "complete");
    EXPECT_EQ(value(reloaded[3], "classesChanged"), "warm-relaunch");
    // The file is named while compiling but no longer once the service is back to watching.
    EXPECT_EQ(value(reloaded.back(), "file"), "<absent>");

    // A rebuild that fails is reported with its error line and keeps watching.
    std::ofstream(app / "Sources" / "Broken.swift") << "let y = x\n";
    auto failed = until("hotreload:status:watching");
    EXPECT_EQ(labels(failed), (Strings{"hotreload:status:compiling", "build:progress", "build:progress",
                                       "hotreload:error", "hotreload:status:watching"}));
    EXPECT_EQ(value(failed[1], "output"), "ContentView.swift:3:1: error: cannot find 'x' in scope");
    EXPECT_EQ(value(failed[2], "phase"), "error");
    EXPECT_EQ(value(failed[3], "message"), "ContentView.swift:3:1: error: cannot find 'x' in scope");
    // Payload values are text, so the flag is the word true.
    EXPECT_EQ(value(failed[3], "recoverable"), "true");
}

TEST_F(MobileFamilyTest, ExpoAndFlutterRunThroughTheirPhasesAndLeaveNoChildAfterTheirStop) {
    auto expo = home() / "expo-app";
    FakeMobileTools::expoProject(expo);
    auto flutter = home() / "flutter_app";
    fs::create_directories(flutter);
    auto s = simulators();
    // NEW is booted from the start, and the Flutter start below, which names no simulator, runs on
    // it.
    s["booted"] = FakeMobileTools::listing({{"iOS-18-0", {FakeMobileTools::device("NEW", "iPhone 16", "Booted")}}});
    s["npx"] = json::object{
        {"lines", json::array{"Starting Metro Bundler", "› Compiling expo-app", "› Installing on simulator",
                              "› Opening on iOS...", "Logs for your project will appear below."}},
        {"helper", true}};
    s["flutter"] = json::object{
        {"lines", json::array{"Launching lib/main.dart on iPhone 16 in debug mode...", "Running pod install...",
                              "Running Xcode build...", "Xcode build done.", "Syncing files to device iPhone 16...",
                              "A Dart VM Service on iPhone 16 is available at: http://127.0.0.1:1/"}},
        {"quit_on_q", true}};
    tools_.scenario(s);
    startDaemon();

    // Keeps only the progress packets, so status packets in between do not disturb the comparison.
    auto phasesOf = [](const std::vector<WSPacket>& packets) {
        Strings out;
        for (const auto& p : packets)
            if (p.action() == WSAction::buildProgress) out.push_back(value(p, "phase") + "@" + value(p, "percent"));
        return out;
    };

    WSPacket first(WSAction::buildStart,
                   WSPacket::Payload{{"path", expo.string()}, {"runner", "expo"}, {"simulatorUDID", "SIM'1"}});
    // The quote in the simulator id must reach npx unchanged within one argument; a shell command
    // put together without quoting would break on it.
    send(first);
    auto ran = until("build:complete");
    // The two preparing steps have no tool line of their own. The other four follow the Metro,
    // Compiling, Installing and Opening lines; the closing Logs line adds no phase.
    EXPECT_EQ(phasesOf(ran), (Strings{"preparing@2", "preparing@5", "starting metro@20", "compiling@50",
                                      "installing@92", "launching@97"}));
    EXPECT_EQ(value(ran.back(), "appBundleId"), "");
    // Unlike the Xcode run, an Expo completion does not carry the request's id, though the refusal
    // further down does.
    EXPECT_NE(ran.back().id(), first.id());
    EXPECT_EQ(FakeMobileTools::arguments(tools_.calls("npx.calls.jsonl").at(0)),
              (Strings{"--no-install", "expo", "run:ios", "--device", "SIM'1"}));

    // Another start stops the running one, helpers included, and runs again.
    auto firstRun = tools_.toolPids("npx");
    // The tool and its helper. The pids are read before the next start, so the loop below checks
    // the first run's processes only.
    ASSERT_EQ(firstRun.size(), 2u);
    send(WSPacket(WSAction::buildStart, WSPacket::Payload{{"path", expo.string()}, {"runner", "expo"}}));
    until("build:complete");
    // Checked after the second run has completed, by which time the first must be gone.
    for (int pid : firstRun) EXPECT_FALSE(FakeMobileTools::processAlive(pid)) << pid;
    // A start that fails still stops what ran.
    WSPacket missing(WSAction::buildStart, WSPacket::Payload{{"path", (home() / "gone").string()}, {"runner", "expo"}});
    send(missing);
    auto refused = until("build:error");
    EXPECT_EQ(value(refused.back(), "message"), "Workspace path does not exist: " + (home() / "gone").string());
    EXPECT_EQ(refused.back().id(), missing.id());
    for (int pid : tools_.toolPids("npx")) EXPECT_FALSE(FakeMobileTools::processAlive(pid)) << pid;

    WSPacket flutterStart(WSAction::buildStart,
                          WSPacket::Payload{{"path", flutter.string()}, {"runner", "flutter"}, {"scheme", "Ignored"}});
    // Flutter has no use for the scheme: the recorded arguments are only run, -d and the
    // simulator.
    send(flutterStart);
    ran = until("build:complete");
    // The first phase goes with the runner's own starting message. The other six follow the tool's
    // six lines in order, from Launching at 10 to the Dart VM Service line at 100.
    EXPECT_EQ(phasesOf(ran), (Strings{"preparing@5", "preparing@10", "preparing@15", "compiling@50", "installing@85",
                                      "installing@90", "complete@100"}));
    EXPECT_EQ(value(ran.front(), "output"), "Starting Flutter run on NEW...");
    EXPECT_EQ(FakeMobileTools::arguments(tools_.calls("flutter.calls.jsonl").at(0)), (Strings{"run", "-d", "NEW"}));
    auto flutterRun = tools_.toolPids("flutter");
    send(
        WSPacket(WSAction::buildStart, WSPacket::Payload{{"path", (home() / "gone").string()}, {"runner", "flutter"}}));
    refused = until("build:error");
    // For a missing folder the Flutter runner first reports progress and then fails at the launch,
    // where Expo refuses the path itself.
    EXPECT_EQ(labels(refused), (Strings{"build:progress", "build:error"}));
    // Only the beginning is compared, as the reason after it is left open.
    EXPECT_EQ(value(refused.back(), "message").rfind("Failed to launch `flutter run`: ", 0), 0u);
    // The tool quit on "q": no signal was needed.
    EXPECT_FALSE(logged("[FlutterRunner] Flutter process didn't exit on `q`, sending SIGTERM"));
    // The pids were read before the failed start, so they belong to the run it had to stop.
    for (int pid : flutterRun) EXPECT_FALSE(FakeMobileTools::processAlive(pid)) << pid;
}

TEST_F(MobileFamilyTest, AnswersWithTheErrorsOfAMissingTool) {
    auto app = home() / "App";
    FakeMobileTools::xcodeProject(app, "App");
    FakeMobileTools::expoProject(home() / "expo-app");
    startDaemon(/*withTools=*/false);

    WSPacket list(WSAction::simulatorList);
    send(list);
    // The phone gets an empty list, not an error, when xcrun cannot be run.
    EXPECT_EQ(value(until("simulator:list_result").back(), "devices"), "[]");

    // The message is a prefix of the expected error, so a case can leave out the part that depends
    // on the system.
    struct Case {
        WSPacket::Payload payload;
        std::string message;
    };
    // The first three cases each supply one more value and so fail one step later: at the schemes,
    // at the choice of a simulator, and at starting xcrun by its full path. For Expo and Flutter
    // the missing tool shows as exit code 127, the usual shell status for a command not found.
    std::vector<Case> cases{
        {{{"path", app.string()}}, "No Xcode schemes found in " + app.string()},
        {{{"path", app.string()}, {"scheme", "App"}}, "No iOS Simulator available"},
        {{{"path", app.string()}, {"scheme", "App"}, {"simulatorUDID", "U1"}}, "/usr/bin/xcrun: "},
        {{{"path", (home() / "expo-app").string()}, {"runner", "expo"}}, "No iOS Simulator available"},
        {{{"path", (home() / "expo-app").string()}, {"runner", "expo"}, {"simulatorUDID", "U1"}},
         "Expo run failed with exit code 127. Check the log above for details."},
        {{{"path", app.string()}, {"runner", "flutter"}, {"simulatorUDID", "U1"}},
         "flutter run failed with exit code 127. Check the log above for details."},
        {{{"runner", "flutter"}}, "Missing path"},
    };
    // One daemon serves every case, so each start also shows that the failure before it left the
    // daemon able to answer. until() uses up the earlier error, so a case cannot match an old one.
    for (const auto& c : cases) {
        WSPacket start(WSAction::buildStart, c.payload);
        send(start);
        auto error = until("build:error").back();
        // The full message is printed when the prefix differs.
        EXPECT_EQ(value(error, "message").substr(0, c.message.size()), c.message) << value(error, "message");
    }
}

}  // namespace
}  // namespace bexil
