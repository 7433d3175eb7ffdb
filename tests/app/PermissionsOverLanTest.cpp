// "permissions:status_request" answered by `bexil --headless` on an X
// display of its own, from the machine's real probes.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/HeadlessDaemon.hpp"
#include "support/SilentTcpListener.hpp"
#include "support/XvfbDisplay.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessDaemon;

TEST(PermissionsOverLanTest, AStatusRequestIsAnsweredFromAFreshReadingOfTheProbes) {
    std::string whyNot;
    auto display = testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    HeadlessDaemon daemon({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {{"DISPLAY", display->name()}}, {}});
    // A readable protected folder stands for full disk access; no browser runs yet.
    fs::create_directories(daemon.home() / "Library" / "Safari");
    daemon.start();
    auto phone = daemon.lanPhone();

    auto status = [&](const std::string& id) {
        auto answer = testing::request(*phone, WSPacket(WSAction::permissionsStatusRequest, std::nullopt, id));
        EXPECT_TRUE(answer) << daemon.logs();
        if (!answer) return WSPacket::Payload{};
        EXPECT_EQ(answer->action(), WSAction::permissionsStatus);
        return answer->payload().value_or(WSPacket::Payload{});
    };
    EXPECT_EQ(status("before-browser"), (WSPacket::Payload{{"screen_recording", "true"},
                                                           {"accessibility", "true"},
                                                           {"automation", "false"},
                                                           {"full_disk_access", "true"}}));

    // The browser's control channel answers from now on: the next answer
    // reads it, without waiting for the monitor's next pass.
    testing::SilentTcpListener browser;
    fs::create_directories(daemon.home() / ".config" / "chromium");
    std::ofstream(daemon.home() / ".config" / "chromium" / "DevToolsActivePort")
        << browser.port() << "\n/devtools/browser/x\n";
    EXPECT_EQ(status("with-browser").at("automation"), "true");
}

}  // namespace
}  // namespace bexil
