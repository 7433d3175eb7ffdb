#include "daemon/stream/DesktopApps.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <set>

#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/RunAwaitable.hpp"

namespace bexil::stream {
namespace {

using bexil::testing::runAwaitable;

class RecordingOpener final : public DesktopOpener {
public:
    std::optional<std::filesystem::path> applicationLocation(const std::string& id) override {
        if (installed.count(id)) return std::filesystem::path("/apps") / id;
        return std::nullopt;
    }
    void openApplication(const std::filesystem::path& location) override {
        opened.push_back(location.filename().string());
    }
    void openUrl(const std::string& url) override { opened.push_back(url); }
    std::set<std::string> installed = {"com.apple.Safari", "com.apple.Terminal", "com.apple.iphonesimulator"};
    std::vector<std::string> opened;
};

class DesktopAppsTest : public ::testing::Test {
protected:
    DesktopApps apps() {
        return DesktopApps(
            opener_,
            [this](std::vector<std::string> argv) -> boost::asio::awaitable<DesktopApps::ToolOutput> {
                std::string key;
                for (std::size_t i = 2; i < argv.size(); ++i) key += (i > 2 ? " " : "") + argv[i];
                runs_.push_back(key);
                if (auto found = tools_.find(key); found != tools_.end()) co_return found->second;
                co_return DesktopApps::ToolOutput{false, "No such file or directory", "", 0};
            },
            [this](const std::string& line) { log_.push_back(line); });
    }

    boost::asio::io_context io_;
    std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
    std::map<std::string, DesktopApps::ToolOutput> tools_;
    std::vector<std::string> runs_, log_;
};

TEST_F(DesktopAppsTest, OnlyHttpAndHttpsAddressesAreOpened) {
    auto desktop = apps();
    for (std::string url : {"https://example.com/a", "HTTPS://EXAMPLE.COM", "http://localhost:3000"})
        runAwaitable(io_, desktop.openBrowserToUrl(url));
    for (std::string url : {"file:///etc/passwd", "mailto:a@b.c", "example.com", "-x", "ht tp://x"})
        runAwaitable(io_, desktop.openBrowserToUrl(url));
    EXPECT_EQ(opener_->opened,
              (std::vector<std::string>{"https://example.com/a", "HTTPS://EXAMPLE.COM", "http://localhost:3000"}));
    EXPECT_EQ(log_[1], "openBrowserToUrl: opening HTTPS://EXAMPLE.COM");
    EXPECT_EQ(log_[3], "openBrowserToUrl: blocked non-http URL 'file:///etc/passwd'");
}

TEST_F(DesktopAppsTest, EachStackOpensItsApplication) {
    auto desktop = apps();
    runAwaitable(io_, desktop.openAppForStack("web"));
    opener_->installed.insert("com.google.Chrome");
    runAwaitable(io_, desktop.openAppForStack("web"));
    runAwaitable(io_, desktop.openAppForStack("fullstack"));
    runAwaitable(io_, desktop.openAppForStack("backend"));
    EXPECT_EQ(opener_->opened, (std::vector<std::string>{"com.apple.Safari", "com.google.Chrome", "com.apple.Safari",
                                                         "com.apple.Terminal"}));
    EXPECT_EQ(log_[1], "streamStart: opening com.google.Chrome");
}

TEST_F(DesktopAppsTest, AMobileStackBootsTheNewestIPhoneFirst) {
    tools_["list devices booted -j"] = {true, "", R"({"devices":{}})", 0};
    tools_["list devices available -j"] = {true, "",
                                           R"({"devices":{
        "com.apple.CoreSimulator.SimRuntime.iOS-17-5":[{"name":"iPhone 15","udid":"A","isAvailable":true}],
        "com.apple.CoreSimulator.SimRuntime.iOS-18-1":[
            {"name":"iPad Air","udid":"B","isAvailable":true},
            {"name":"iPhone 16","udid":"C"},
            {"name":"iPhone 16 Pro","udid":"D","isAvailable":true}],
        "com.apple.CoreSimulator.SimRuntime.watchOS-11-0":[{"name":"iPhone?","udid":"E","isAvailable":true}]}})",
                                           0};
    tools_["boot D"] = {true, "", "", 1};
    auto desktop = apps();
    runAwaitable(io_, desktop.openAppForStack("mobile"));
    EXPECT_EQ(runs_, (std::vector<std::string>{"list devices booted -j", "list devices available -j", "boot D"}));
    EXPECT_EQ(log_, (std::vector<std::string>{"streamStart: no simulator booted, looking for available device...",
                                              "streamStart: booting simulator 'iPhone 16 Pro' (D)",
                                              "streamStart: simulator booted (exit code 1)",
                                              "streamStart: opening com.apple.iphonesimulator"}));

    tools_["list devices booted -j"] = {true, "", R"({"devices":{"x":[{"state":"Booted"}]}})", 0};
    log_.clear();
    runAwaitable(io_, desktop.openAppForStack("mobile"));
    EXPECT_EQ(log_.front(), "streamStart: simulator already booted");

    // Without the tool the Simulator is still asked for.
    tools_.clear();
    log_.clear();
    runAwaitable(io_, desktop.bootSimulatorForStream());
    EXPECT_EQ(log_,
              (std::vector<std::string>{"streamStart: failed to check booted simulators: No such file or directory",
                                        "streamStart: no simulator booted, looking for available device...",
                                        "streamStart: failed to boot simulator: No such file or directory"}));
}

TEST_F(DesktopAppsTest, TheLauncherRunnerReadsAToolsOutputAndExitStatus) {
    auto run = DesktopApps::launcherToolRunner(std::make_shared<PosixProcessLauncher>(), io_.get_executor());
    auto output =
        runAwaitable(io_, run(std::vector<std::string>{"/bin/sh", "-c", "echo listing; echo noise >&2; exit 3"}));
    EXPECT_TRUE(output.started);
    EXPECT_EQ(output.standardOutput, "listing\n");
    EXPECT_EQ(output.exitStatus, 3);
    auto missing = runAwaitable(io_, run(std::vector<std::string>{"/nonexistent/xcrun", "simctl"}));
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());
}

}  // namespace
}  // namespace bexil::stream
