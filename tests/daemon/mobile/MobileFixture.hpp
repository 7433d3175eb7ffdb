/*
 * Gives the mobile tests a temporary home with fake tools, and the real launcher, clock and file
 * events to run them with. A test writes a scenario that tells the fakes what to answer, builds
 * the code under test from tools() or its parts, and drives its coroutines with run() on the
 * fixture's own loop. Results are read back from the recorded packets, the log lines and the call
 * files that the fakes leave in the state folder. The scenario can be written again in mid-test to
 * change later answers.
 */
#pragma once

#include <signal.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon/core/ChildRunner.hpp"
#include "daemon/mobile/MobileTools.hpp"
#include "platform/linux/InotifyFileEventSource.hpp"
#include "platform/linux/LinuxProcessControl.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/FakeMobileTools.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "support/Eventually.hpp"

namespace bexil::mobile::testing {

// One packet as it left a runner.
struct SentPacket {
    std::string action;
    std::string id;
    std::string clientId;
    WSPacket::Payload payload;

    std::string operator[](const std::string& key) const {
        auto it = payload.find(key);
        // The marker tells a missing key from one with an empty value.
        return it == payload.end() ? "<absent>" : it->second;
    }
};

// A temporary HOME with the fake xcrun, npx and flutter, the scenario they
// read, and the launcher, clock and file events the runners use.
class MobileFixture : public ::testing::Test {
protected:
    MobileFixture() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(cache());
        auto fakes = std::filesystem::path(BEXIL_SOURCE_DIR) / "tests/support/fake-mobile";
        // copy_file carries over the permissions too, so a copy can be executed if its source can.
        // It throws if the source is missing.
        std::filesystem::copy_file(fakes / "fake_xcrun.py", xcrun());
        std::filesystem::copy_file(fakes / "fake_app_tool.py", bin() / "npx");
        // One script stands in for both npx and flutter; the calls of each are kept in a file of
        // its own.
        std::filesystem::copy_file(fakes / "fake_app_tool.py", bin() / "flutter");
        // Written even when empty, so the file named in the environment exists for tests that set
        // no scenario.
        scenario(boost::json::object{});
    }

    // The fakes that keep running (npx, flutter and their helpers) end with the test.
    ~MobileFixture() override {
        // Runs before the members are destroyed, so the call files can still be read; a tool that
        // was never called has none and is passed over. Only pids above 1 are signalled, because
        // kill() takes 0 and negative values as whole groups of processes.
        for (const auto* tool : {"npx.calls.jsonl", "flutter.calls.jsonl"})
            for (const auto& call : calls(tool))
                for (const auto* key : {"pid", "helper"})
                    if (auto* pid = call.if_contains(key); pid && pid->is_int64() && pid->as_int64() > 1)
                        ::kill(static_cast<pid_t>(pid->as_int64()), SIGKILL);
    }

    std::filesystem::path home() const { return temp_ / "home"; }
    std::filesystem::path bin() const { return temp_ / "bin"; }
    std::filesystem::path cache() const { return temp_ / "cache"; }
    std::filesystem::path xcrun() const { return temp_ / "xcrun"; }
    std::filesystem::path state(const std::string& name) const { return temp_ / "state" / name; }

    void scenario(const boost::json::object& s) {
        std::filesystem::create_directories(temp_ / "state");
        // Replaces the whole scenario, so keys from an earlier one are gone. The temporary stream
        // closes at the end of the statement, so the file is complete before the next tool starts.
        std::ofstream(state("scenario.json")) << boost::json::serialize(s);
    }

    HostEnvironment host() const {
        HostEnvironment h;
        // Only these four variables are set, so the settings of the test machine stay out. The
        // fakes' folder is first on PATH and wins over an installed npx or flutter.
        h.variables = {{"HOME", home().string()},
                       {"PATH", bin().string() + ":/usr/bin:/bin"},
                       {"BEXIL_MOBILE_SCENARIO", state("scenario.json").string()},
                       {"LC_ALL", "C"}};
        h.homeDirectory = home().string();
        return h;
    }

    MobileTools tools() {
        ToolPaths paths;
        // The fake xcrun is not on PATH and is reached by this full path.
        paths.xcrun = xcrun().string();
        return MobileTools{launcher_, clock_,           fileEvents_,        host(),
                           paths,     cache().string(), io_.get_executor(), &processControl_};
    }

    SendPacket recorder() {
        // A packet without a payload is recorded with an empty one, so the two look the same
        // afterwards. The coroutine reaches the fixture through the lambda's capture, so the
        // callback must live until its awaitable has run.
        return [this](WSPacket packet, std::string clientId) -> boost::asio::awaitable<void> {
            std::lock_guard lock(mutex_);
            sent_.push_back({std::string(rawValue(packet.action())), packet.id(), std::move(clientId),
                             packet.payload().value_or(WSPacket::Payload{})});
            co_return;
        };
    }
    LogCallback logRecorder() {
        return [this](std::string line) {
            std::lock_guard lock(mutex_);
            logs_.push_back(std::move(line));
        };
    }

    std::vector<SentPacket> sent() {
        // Returns a copy made under the lock, so a caller can go through it while more packets are
        // recorded.
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        // An action with a status is joined to it by a colon, as in "simulator:status:booted";
        // others stay as they are.
        for (const auto& p : sent()) out.push_back(p.action + (p.payload.count("status") ? ":" + p["status"] : ""));
        return out;
    }
    std::vector<std::string> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    bool logged(const std::string& line) {
        for (const auto& l : logs())
            if (l == line) return true;
        return false;
    }

    // Each recorded call of a fake, as parsed JSON.
    std::vector<boost::json::object> calls(const std::string& file = "calls.jsonl") const {
        std::vector<boost::json::object> out;
        // If the fake was never called there is no file, the first read fails and the list stays
        // empty.
        std::ifstream in(state(file));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
        return out;
    }
    // The arguments of each xcrun call in the order recorded, for example simctl, boot, BBBB.
    std::vector<std::vector<std::string>> xcrunArgs() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls()) {
            std::vector<std::string> args;
            for (const auto& a : c.at("args").as_array()) args.emplace_back(a.as_string());
            out.push_back(std::move(args));
        }
        return out;
    }

    static bool processAlive(int pid) { return bexil::testing::FakeMobileTools::processAlive(pid); }

    template <class T>
    T run(boost::asio::awaitable<T> task,
          std::chrono::milliseconds limit = bexil::testing::scaled(std::chrono::seconds(30))) {
        return bexil::testing::runAwaitable(io_, std::move(task), limit);
    }
    // An exception from the coroutine comes out of run(), so tests can catch it as from a plain
    // call.
    void run(boost::asio::awaitable<void> task,
             std::chrono::milliseconds limit = bexil::testing::scaled(std::chrono::seconds(30))) {
        bexil::testing::runAwaitable(io_, std::move(task), limit);
    }
    template <class Condition>
    bool runUntil(Condition condition,
                  std::chrono::milliseconds limit = bexil::testing::scaled(std::chrono::seconds(10))) {
        return bexil::testing::runUntil(io_, condition, limit);
    }

    // Declared first and so destroyed last, after the file events and the launcher that work
    // inside it.
    bexil::testing::TempFolder temp_{"bexil-mobile"};
    // Before the loop: a child's handle that the loop still holds times its
    // end on it.
    SystemClock clock_;
    boost::asio::io_context io_;
    // The daemon's own runner, which paces every tool it starts.
    ChildRunner launcher_{std::make_shared<PosixProcessLauncher>(), clock_};
    LinuxProcessControl processControl_;
    InotifyFileEventSource fileEvents_{clock_};
    // Guards sent_ and logs_, which the callbacks fill and the tests read.
    std::mutex mutex_;
    std::vector<SentPacket> sent_;
    std::vector<std::string> logs_;
};

// simctl's listing JSON and its devices, as the end-to-end fakes write them.
inline std::string listing(const std::vector<std::pair<std::string, std::vector<boost::json::object>>>& runtimes) {
    return bexil::testing::FakeMobileTools::listing(runtimes);
}

// The defaults describe a usable simulator that is not running.
inline boost::json::object device(const std::string& udid, const std::string& name,
                                  const std::string& state = "Shutdown", bool available = true) {
    return bexil::testing::FakeMobileTools::device(udid, name, state, available);
}

}  // namespace bexil::mobile::testing
