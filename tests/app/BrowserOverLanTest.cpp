// The browser requests of a LAN phone carried out by `bexil --headless` on a
// real headless Chromium that runs with the user's Chromium profile and its
// DevTools channel on loopback.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/SimpleSpawn.hpp"
#include "support/Eventually.hpp"
#include "support/HeadlessChromium.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/LoopbackHttpClient.hpp"
#include "support/RunningProgram.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessDaemon;

// Looks again every 100 ms, since a check here can cost a round trip to the daemon or to
// Chromium's DevTools channel. The limit grows with the machine's scale.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = bexil::testing::scaled(10s)) {
    return testing::eventually(done, limit, 100ms);
}

TEST(BrowserOverLanTest, ThePhoneListsSwitchesAndClosesTheBrowsersTabsByIndex) {
    auto chromium = findOnPath("chromium");
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    HeadlessDaemon daemon({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {}});
    auto profile = daemon.home() / ".config" / "chromium";
    fs::create_directories(profile);
    auto pages = daemon.root() / "pages";
    fs::create_directories(pages);
    std::ofstream(pages / "a.html") << "<html><head><title>Page A</title></head></html>";
    std::ofstream(pages / "b.html") << "<html><head><title>Page B</title></head></html>";
    auto pageA = "file://" + (pages / "a.html").string();
    auto pageB = "file://" + (pages / "b.html").string();

    auto arguments = testing::headlessChromiumArguments(profile);
    arguments.push_back(pageA);
    auto browser = testing::startChromium(*chromium, std::move(arguments), daemon.home());
    std::uint16_t port = 0;
    // Port 0 stands for a channel that is not up yet, so the lambda stores and tests the port in
    // one step and leaves the usable one behind for the client below.
    ASSERT_TRUE(eventually([&] { return (port = testing::devToolsPort(profile)) != 0; }, bexil::testing::scaled(20s)));
    testing::LoopbackHttpClient devTools(port);
    // A page served on loopback, so one tab has a host for its favicon.
    auto served = "http://127.0.0.1:" + std::to_string(port) + "/json/version";
    // Page A came from the command line; these two add tabs 2 and 3, the order the phone's list is
    // checked against.
    ASSERT_EQ(devTools.send("PUT", "/json/new?" + pageB).status, 200);
    ASSERT_EQ(devTools.send("PUT", "/json/new?" + served).status, 200);

    daemon.start();
    auto phone = daemon.lanPhone();
    // A missing answer is recorded with EXPECT, because ASSERT cannot return from a lambda that
    // yields a string. The empty string then matches no expected list, but the test has already
    // failed even if a later poll succeeds.
    auto tabLines = [&]() -> std::string {
        auto answer = testing::request(*phone, WSPacket(WSAction::browserTabList));
        EXPECT_TRUE(answer) << daemon.logs();
        if (!answer) return {};
        EXPECT_EQ(answer->action(), WSAction::browserTabListResult);
        return std::string(answer->value("tabs").value_or(""));
    };
    // Asks Chromium itself rather than the daemon, so a switch is judged by its effect. The first
    // entry of type "page" is taken as the tab in front; other targets are passed over. With no
    // page the empty string equals no address.
    auto inFront = [&] {
        auto list = devTools.send("GET", "/json/list").json();
        for (const auto& entry : list.as_array()) {
            if (entry.at("type").as_string() == "page") return std::string(entry.at("url").as_string());
        }
        return std::string();
    };

    std::string lines;
    // Polled because a title is known only once its page has loaded. rfind with position 0 tests
    // for a prefix, which leaves the third line to the checks below.
    ASSERT_TRUE(eventually([&] {
        return (lines = tabLines()).rfind("1||Page A||" + pageA + "||\n2||Page B||", 0) == 0;
    })) << lines;
    // The list has no newline at its end, so what follows the last one is the third tab's whole
    // line.
    auto third = lines.substr(lines.rfind('\n') + 1);
    EXPECT_EQ(third.substr(0, 3), "3||");
    EXPECT_NE(third.find("||" + served + "||https://"), std::string::npos) << third;
    EXPECT_NE(third.find("/s2/favicons?sz=32&domain=127.0.0.1"), std::string::npos) << third;

    phone->sendPacket(WSPacket(WSAction::browserTabSwitch, WSPacket::Payload{{"index", "1"}}));
    EXPECT_TRUE(eventually([&] { return inFront() == pageA; }));
    // Index 2 still means page B after tab 1 came to the front: switching does not renumber the
    // list.
    phone->sendPacket(WSPacket(WSAction::browserTabSwitch, WSPacket::Payload{{"index", "2"}}));
    EXPECT_TRUE(eventually([&] { return inFront() == pageB; }));

    phone->sendPacket(WSPacket(WSAction::browserTabClose, WSPacket::Payload{{"index", "1"}}));
    // Closing tab 1 moves the rest up: page B goes from 2 to 1 and the served page from 3 to 2.
    // `lines` keeps this list for the comparison below.
    EXPECT_TRUE(eventually([&] { return (lines = tabLines()).rfind("1||Page B||" + pageB + "||\n2||", 0) == 0; }))
        << lines;
    // An index past the last tab changes nothing.
    phone->sendPacket(WSPacket(WSAction::browserTabClose, WSPacket::Payload{{"index", "7"}}));
    EXPECT_EQ(tabLines(), lines);
}

// The page of "stream:start" opens in the desktop's own browser, which the
// daemon cannot drive: the phone asking for its tabs hears why there are
// none, and the log names no tool this system lacks.
TEST(BrowserOverLanTest, TabsOfABrowserTheDaemonCannotDriveAreAnErrorWithItsReason) {
    // Chromium is only looked up here; the test itself never starts it.
    auto chromium = findOnPath("chromium");
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    HeadlessDaemon daemon({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {}});
    daemon.start();
    auto phone = daemon.lanPhone();
    // Waiting for this answer puts the stream's start before the question about tabs.
    auto started = testing::request(
        *phone,
        WSPacket(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}, {"streamUrl", "http://127.0.0.1:9/app"}}),
        bexil::testing::scaled(30s));
    ASSERT_TRUE(started) << daemon.logs();

    auto answer = testing::request(*phone, WSPacket(WSAction::browserTabList));
    ASSERT_TRUE(answer) << daemon.logs();
    EXPECT_EQ(answer->action(), WSAction::error) << answer->encode();
    std::string message(answer->value("message").value_or(""));
    EXPECT_NE(message.find("No browser to control: "), std::string::npos) << message;
    EXPECT_NE(message.find("Chromium"), std::string::npos) << message;
    EXPECT_EQ(daemon.logs().find("AppleScript"), std::string::npos) << daemon.logs();
}

}  // namespace
}  // namespace bexil
