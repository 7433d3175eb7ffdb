#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "platform/ProcessCommand.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::testing {

// Stand-ins for the Mac's mobile tools in one folder: "xcrun" (simctl and
// xcodebuild), "npx" and "flutter", driven by a scenario file they read and
// recording every call beside it. Put the folder first on a daemon's PATH.
class FakeMobileTools {
public:
    explicit FakeMobileTools(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(root_ / "state");
        auto fakes = std::filesystem::path(BEXIL_SOURCE_DIR) / "tests/support/fake-mobile";
        std::filesystem::copy_file(fakes / "fake_xcrun.py", bin() / "xcrun");
        std::filesystem::copy_file(fakes / "fake_app_tool.py", bin() / "npx");
        std::filesystem::copy_file(fakes / "fake_app_tool.py", bin() / "flutter");
        scenario(boost::json::object{});
    }

    // The tools that keep running (npx, flutter and their helpers) end with the test.
    ~FakeMobileTools() {
        for (int pid : toolPids("npx")) ::kill(pid, SIGKILL);
        for (int pid : toolPids("flutter")) ::kill(pid, SIGKILL);
    }

    std::filesystem::path bin() const { return root_ / "bin"; }
    std::filesystem::path state(const std::string& name) const { return root_ / "state" / name; }

    void scenario(const boost::json::object& s) const {
        std::ofstream(state("scenario.json")) << boost::json::serialize(s);
    }

    // What a daemon's environment needs for the stand-ins.
    EnvironmentMap environment() const {
        return {{"PATH", bin().string() + ":/usr/bin:/bin"},
                {"BEXIL_MOBILE_SCENARIO", state("scenario.json").string()}};
    }

    // Each recorded call of a tool ("calls.jsonl" is xcrun's), as parsed JSON.
    std::vector<boost::json::object> calls(const std::string& file = "calls.jsonl") const {
        std::vector<boost::json::object> out;
        std::ifstream in(state(file));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
        return out;
    }
    std::vector<std::vector<std::string>> xcrunArgs() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls()) out.push_back(arguments(c));
        return out;
    }
    static std::vector<std::string> arguments(const boost::json::object& call) {
        std::vector<std::string> args;
        for (const auto& a : call.at("args").as_array()) args.emplace_back(a.as_string());
        return args;
    }
    // The process ids of every run of "npx" or "flutter" and of their helpers.
    std::vector<int> toolPids(const std::string& tool) const {
        std::vector<int> pids;
        for (const auto& call : calls(tool + ".calls.jsonl"))
            for (const auto* key : {"pid", "helper"})
                if (auto* pid = call.if_contains(key); pid && pid->is_int64() && pid->as_int64() > 1)
                    pids.push_back(static_cast<int>(pid->as_int64()));
        return pids;
    }

    // Alive and not a zombie waiting for its parent.
    static bool processAlive(int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        if (text.empty()) return false;
        auto close = text.rfind(')');
        return close == std::string::npos || text.substr(close + 2, 1) != "Z";
    }

    // A folder with an Xcode project and a Swift source folder.
    static void xcodeProject(const std::filesystem::path& folder, const std::string& name) {
        std::filesystem::create_directories(folder / (name + ".xcodeproj"));
        std::filesystem::create_directories(folder / "Sources");
        std::ofstream(folder / "Sources" / "ContentView.swift") << "struct ContentView {}\n";
    }
    static void expoProject(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "package.json") << R"({"dependencies":{"expo":"~51.0.0"}})";
    }

    // simctl's listing JSON: runtime name (without its prefix) to devices.
    static std::string listing(const std::vector<std::pair<std::string, std::vector<boost::json::object>>>& runtimes) {
        boost::json::object devices;
        for (const auto& [runtime, list] : runtimes) {
            boost::json::array array;
            for (const auto& d : list) array.push_back(d);
            devices["com.apple.CoreSimulator.SimRuntime." + runtime] = array;
        }
        return boost::json::serialize(boost::json::object{{"devices", devices}});
    }
    static boost::json::object device(const std::string& udid, const std::string& name,
                                      const std::string& state = "Shutdown", bool available = true) {
        return {{"udid", udid}, {"name", name}, {"state", state}, {"isAvailable", available}};
    }

private:
    std::filesystem::path root_;
};

}  // namespace bexil::testing
