// "permissions:status_request" answered by `bexil --headless` on a desktop
// session of its own, from the machine's real probes.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/SimpleSpawn.hpp"
#include "support/AccessibilityDesktop.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/SilentTcpListener.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessDaemon;

TEST(PermissionsOverLanTest, AStatusRequestIsAnsweredFromAFreshReadingOfTheProbes) {
    std::string whyNot;
    auto desktop = testing::AccessibilityDesktop::start(whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    auto session = desktop->environment();
    HeadlessDaemon daemon(
        {BEXIL_PROGRAM,
         BEXIL_STANDIN_PROGRAM,
         {{"DISPLAY", session["DISPLAY"]}, {"DBUS_SESSION_BUS_ADDRESS", session["DBUS_SESSION_BUS_ADDRESS"]}},
         {}});
    daemon.start();
    auto phone = daemon.lanPhone();

    auto status = [&](const std::string& id) {
        auto answer = testing::request(*phone, WSPacket(WSAction::permissionsStatusRequest, std::nullopt, id));
        EXPECT_TRUE(answer) << daemon.logs();
        if (!answer) return WSPacket::Payload{};
        EXPECT_EQ(answer->action(), WSAction::permissionsStatus);
        return answer->payload().value_or(WSPacket::Payload{});
    };
    // Nothing is placed in HOME: the display, its input extension and the
    // accessibility bus answer; full disk access has no gate to pass; the
    // browser can be driven where Chromium is installed.
    bool chromium = findOnPath("chromium").has_value();
    EXPECT_EQ(status("before-browser"), (WSPacket::Payload{{"screen_recording", "true"},
                                                           {"accessibility", "true"},
                                                           {"automation", chromium ? "true" : "false"},
                                                           {"full_disk_access", "true"}}));

    // Without the accessibility bus the next answer says so at once.
    desktop->stopAccessibilityBus();
    EXPECT_EQ(status("without-bus").at("accessibility"), "false");
    ASSERT_TRUE(desktop->startAccessibilityBus(whyNot)) << whyNot;
    EXPECT_EQ(status("with-bus").at("accessibility"), "true");

    if (chromium) return;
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
