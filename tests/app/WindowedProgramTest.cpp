// `bexil` without arguments as a user starts it: a real process, windowed
// on an X display of its own and headless without one.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/ProgramDaemon.hpp"
#include "platform/linux/ProcListeningSocketTable.hpp"
#include "platform/linux/XcbConnection.hpp"
#include "support/Eventually.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/XvfbDisplay.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessDaemon;
using testing::RunningProgram;

// The top-level windows mapped on the display, by title.
std::map<std::string, xcb_window_t> mappedWindows(const std::string& displayName) {
    std::map<std::string, xcb_window_t> windows;
    XcbConnection x(displayName);
    if (!x.isOpen()) return windows;
    XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
    if (!tree) return windows;
    auto* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), children[i]), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto name = x.property(children[i], x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"));
        if (!name) name = x.property(children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        if (name) windows.emplace(std::string(name->begin(), name->end()), children[i]);
    }
    return windows;
}

// The titles of the top-level windows mapped on the display.
std::set<std::string> windowTitles(const std::string& displayName) {
    std::set<std::string> titles;
    for (const auto& [title, window] : mappedWindows(displayName)) titles.insert(title);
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
    EXPECT_NE(text.find("/bundle/bexil %u"), std::string::npos) << text;

    // SIGTERM ends it as Quit does.
    windowed.signal(ProcessSignal::terminate);
    auto exit = windowed.waitForExit(20s);
    ASSERT_TRUE(exit) << windowed.errorText();
    EXPECT_EQ(exit->code, 0) << windowed.errorText();
}

// Whether a socket listens on the TCP port, on any address. Asked of the
// system's table rather than by binding the port, which the suite's other
// tests may hold for a moment as the local end of a connection of theirs.
bool someoneListensOn(std::uint16_t port) {
    auto sockets = ProcListeningSocketTable().listeningTcpSockets();
    return sockets && std::any_of(sockets->begin(), sockets->end(),
                                  [&](const ListeningSocket& socket) { return socket.port == port; });
}

// A port no one listens on right now.
std::uint16_t unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(WindowedProgramTest, TakesTheLanOptionsAndEndsAtSigtermWithTheSetupWindowOnAMissingPermission) {
    std::string whyNot;
    auto display = testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    HeadlessDaemon fixture({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {}});
    pointWebsiteAtStandin(fixture.root() / "bundle" / "Info.plist");
    auto environment = fixture.environment();
    environment["DISPLAY"] = display->name();
    // No session bus: the accessibility bus cannot answer, so setup waits on that card.
    environment.erase("DBUS_SESSION_BUS_ADDRESS");
    auto port = unusedPort();
    RunningProgram windowed((fixture.root() / "bundle" / "bexil").string(),
                            {"--lan-port", std::to_string(port), "--lan-address", "127.0.0.1"}, environment);

    // Signed in with setup not done: the setup window opens beside the panel.
    std::set<std::string> titles;
    ASSERT_TRUE(testing::eventually(
        [&] {
            titles = windowTitles(display->name());
            return (titles.contains("Bexil Setup") && titles.contains("Bexil")) || windowed.waitForExit(0ms);
        },
        30s, 100ms));
    ASSERT_TRUE(titles.contains("Bexil Setup")) << windowed.errorText();
    // The LAN server listens on the port asked for, and the machine row
    // holds the address given.
    ASSERT_TRUE(testing::eventually([&] { return someoneListensOn(port); }, 30s, 50ms)) << windowed.errorText();
    std::string localIp;
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto rows = fixture.rows("/rest/v1/machines?select=local_ip");
            if (rows.empty()) return false;
            localIp = std::string(rows.front().as_object().at("local_ip").as_string());
            return true;
        },
        30s, 100ms))
        << windowed.errorText();
    EXPECT_EQ(localIp, "127.0.0.1");

    // SIGTERM ends it as Quit does, asking nothing: the setup window stays
    // as it is, and the port is free once the program is gone.
    auto signalled = std::chrono::steady_clock::now();
    windowed.signal(ProcessSignal::terminate);
    auto exit = windowed.waitForExit(kStopFinishWait + 10s);
    ASSERT_TRUE(exit) << "still running " << windowed.errorText();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, kStopFinishWait + 5s);
    EXPECT_EQ(exit->code, 0) << windowed.errorText();
    EXPECT_TRUE(testing::eventually([&] { return !someoneListensOn(port); }, bexil::testing::scaled(5s), 20ms));
    // Marked offline at the quit.
    auto rows = fixture.rows("/rest/v1/machines?select=status");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().as_object().at("status").as_string(), "offline");
}

TEST(WindowedProgramTest, ASecondStartBringsThePanelBackWhereNoTrayShowsIt) {
    std::string whyNot;
    auto display = testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    HeadlessDaemon fixture({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {}});
    pointWebsiteAtStandin(fixture.root() / "bundle" / "Info.plist");
    auto environment = fixture.environment();
    environment["DISPLAY"] = display->name();
    auto program = (fixture.root() / "bundle" / "bexil").string();
    RunningProgram first(program, {"--lan-port", std::to_string(unusedPort())}, environment);
    auto panelShown = [&] {
        auto windows = mappedWindows(display->name());
        auto panel = windows.find("Bexil");
        return panel == windows.end() ? std::optional<xcb_window_t>() : panel->second;
    };
    std::optional<xcb_window_t> panel;
    ASSERT_TRUE(testing::eventually([&] { return (panel = panelShown()) || first.waitForExit(0ms); },
                                    bexil::testing::scaled(30s), 100ms))
        << first.errorText();
    ASSERT_TRUE(panel) << first.errorText();

    // Closed, the panel leaves the screen and nothing else shows the program.
    testing::closeFromTitleBar(display->name(), *panel);
    ASSERT_TRUE(testing::eventually([&] { return !panelShown(); }, bexil::testing::scaled(10s), 50ms));

    // A second start hands over to the first, which shows its panel again.
    RunningProgram second(program, {"--lan-port", std::to_string(unusedPort())}, environment);
    auto exit = second.waitForExit(bexil::testing::scaled(30s));
    ASSERT_TRUE(exit) << second.errorText();
    EXPECT_EQ(exit->code, 0) << second.errorText();
    EXPECT_TRUE(testing::eventually([&] { return panelShown().has_value(); }, bexil::testing::scaled(10s), 50ms))
        << first.errorText();
    EXPECT_FALSE(first.waitForExit(0ms)) << "the first one runs on";

    first.signal(ProcessSignal::terminate);
    auto end = first.waitForExit(kStopFinishWait + 10s);
    ASSERT_TRUE(end) << first.errorText();
    EXPECT_EQ(end->code, 0) << first.errorText();
}

}  // namespace
}  // namespace bexil
