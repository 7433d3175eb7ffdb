// `bexil` without arguments as a user starts it: a real process, windowed
// on an X display of its own and headless without one.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/XcbConnection.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/XvfbDisplay.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessDaemon;
using testing::RunningProgram;

// The titles of the top-level windows mapped on the display.
std::set<std::string> windowTitles(const std::string& displayName) {
    std::set<std::string> titles;
    XcbConnection x(displayName);
    if (!x.isOpen()) return titles;
    XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
    if (!tree) return titles;
    auto* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), children[i]), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto name = x.property(children[i], x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"));
        if (!name) name = x.property(children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        if (name) titles.emplace(name->begin(), name->end());
    }
    return titles;
}

// The update feed points at the stand-in too, so the program's check
// stays on loopback.
void pointWebsiteAtStandin(const fs::path& infoPlist) {
    std::ifstream in(infoPlist);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto start = text.find("http://127.0.0.1:");
    auto end = text.find('<', start);
    ASSERT_NE(start, std::string::npos);
    auto backend = text.substr(start, end - start);
    text.insert(text.rfind("</dict>"), "\t<key>BEXIL_WEBSITE_URL</key>\n\t<string>" + backend + "</string>\n");
    std::ofstream(infoPlist) << text;
}

TEST(WindowedProgramTest, SignedOutItOpensTheOnboardingWindowOnADisplayAndRunsHeadlessWithout) {
    std::string whyNot;
    auto display = testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    HeadlessDaemon fixture({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {}});
    pointWebsiteAtStandin(fixture.root() / "bundle" / "Info.plist");
    auto signOut = fixture.run({"sign-out"});
    ASSERT_TRUE(signOut.status && signOut.status->code == 0) << signOut.errorText;

    // No display: the daemon alone, which needs a signed-in user.
    auto headless = fixture.run({});
    ASSERT_TRUE(headless.status);
    EXPECT_EQ(headless.status->code, 1);
    EXPECT_NE(headless.errorText.find("Not signed in"), std::string::npos) << headless.errorText;

    auto handler = fixture.root() / "data" / "applications" / "bexil-url-handler.desktop";
    fs::remove(handler);
    auto environment = fixture.environment();
    environment["DISPLAY"] = display->name();
    RunningProgram windowed((fixture.root() / "bundle" / "bexil").string(), {}, environment);
    std::set<std::string> titles;
    auto deadline = std::chrono::steady_clock::now() + bexil::testing::scaled(30s);
    while (std::chrono::steady_clock::now() < deadline) {
        titles = windowTitles(display->name());
        // The setup window and the panel map one after the other.
        if (titles.contains("Bexil Setup") && titles.contains("Bexil")) break;
        if (windowed.waitForExit(100ms)) break;
    }
    EXPECT_TRUE(titles.contains("Bexil Setup")) << windowed.errorText();
    // The windowed program took the process over.
    std::error_code ec;
    auto executable = fs::read_symlink("/proc/" + std::to_string(windowed.pid()) + "/exe", ec);
    EXPECT_EQ(executable.filename(), "bexil-desktop") << executable;
    // Without a tray host the panel is a window of its own.
    EXPECT_TRUE(titles.contains("Bexil"));
    // The windows' web sign-ins come back through the URL handler, which
    // names the program beside them.
    std::ifstream entry(handler);
    std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("MimeType=x-scheme-handler/"), std::string::npos) << handler;
    EXPECT_NE(text.find("/bundle/bexil\" %u"), std::string::npos) << text;

    // SIGTERM ends it as Quit does.
    windowed.signal(ProcessSignal::terminate);
    auto exit = windowed.waitForExit(20s);
    ASSERT_TRUE(exit) << windowed.errorText();
    EXPECT_EQ(exit->code, 0) << windowed.errorText();
}

}  // namespace
}  // namespace bexil
