/*
 * Drives a real headless Chromium through ChromiumBrowserControl. The fixture starts a browser on
 * a temporary profile, waits for its DevToolsActivePort file and points the control at it; the
 * tests prepare tabs and read window bounds over a DevToolsSession of their own, so results are
 * checked by a second link to the same browser. Two tests do without the fixture: one lets the
 * control launch a browser and talk to it over pipes, the other hands it port files that lead
 * nowhere. Pages and windows change with a delay, so most checks poll up to a time limit.
 */
#include "platform/linux/ChromiumBrowserControl.hpp"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/SimpleSpawn.hpp"
#include "support/Eventually.hpp"
#include "support/HeadlessChromium.hpp"
#include "support/ProcessTable.hpp"
#include "support/RunningProgram.hpp"
#include "support/SilentTcpListener.hpp"
#include "support/TempFolder.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using Tab = BrowserControl::Tab;

// Waits for `done` with a time limit; the browser works on its own pace.
// A browser on a loaded machine may take many seconds for a page.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = bexil::testing::scaled(30s)) {
    return testing::eventually(done, limit, 50ms);
}

std::vector<std::string> titles(const std::vector<Tab>& tabs) {
    std::vector<std::string> result;
    for (const auto& tab : tabs) result.push_back(tab.title);
    return result;
}

// A headless Chromium on a profile of its own, with three local pages.
class HeadlessChromium : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = findOnPath("chromium");
        // A skip in SetUp also keeps the test body from running, so browser_ and control_ may stay
        // null here.
        if (!found) GTEST_SKIP() << "chromium is not installed";
        executable_ = *found;
        for (const char* name : {"a", "b", "c"}) {
            std::ofstream(folder_ / (std::string(name) + ".html"))
                << "<html><head><title>Page " << char(std::toupper(name[0])) << "</title></head></html>";
        }
        // Every load of this page has a title of its own.
        std::ofstream(folder_ / "counter.html")
            << "<html><head><script>document.title = 'Load ' + performance.timeOrigin;</script></head></html>";
        auto arguments = testing::headlessChromiumArguments(profile());
        // Page A comes from the command line, so the browser starts with one known tab.
        arguments.push_back(page("a"));
        browser_ = testing::startChromium(executable_, std::move(arguments), folder_.path());
        // Chromium writes this file once its DevTools port is open. Until it can be parsed there
        // is no endpoint to connect to.
        ASSERT_TRUE(eventually([&] { return DevToolsEndpoint::fromActivePortFile(portFile()).has_value(); },
                               bexil::testing::scaled(20s)))
            << "Chromium wrote no DevToolsActivePort";
        endpoint_ = *DevToolsEndpoint::fromActivePortFile(portFile());
        ChromiumBrowserControl::Options options;
        // The first path does not exist, so each fixture test also shows that the control passes
        // over a missing file and goes on to the next.
        options.activePortFiles = {folder_ / "absent" / "DevToolsActivePort", portFile()};
        control_ = std::make_unique<ChromiumBrowserControl>(options);
        // The title is there only once the page has loaded, so a test starts from a settled tab
        // list.
        ASSERT_TRUE(eventually([&] { return titles(control_->tabs()) == std::vector<std::string>{"Page A"}; }));
    }

    std::filesystem::path profile() const { return folder_ / "profile"; }
    std::filesystem::path portFile() const { return profile() / "DevToolsActivePort"; }
    std::string page(const std::string& name) const { return "file://" + (folder_ / (name + ".html")).string(); }

    // The test's own link to the browser, for what the phone cannot do.
    DevToolsSession session() const { return DevToolsSession(endpoint_, bexil::testing::scaled(5s)); }
    // Returns the DevTools target id, which callOnPage needs to address this tab later.
    std::string openTab(const std::string& url) {
        auto created = session().call("Target.createTarget", {{"url", url}});
        return std::string(created.at("targetId").as_string());
    }
    // Takes the first entry of type "page" for the tab in front, so it relies on /json/list naming
    // the last used page first. Other targets are passed over, and the result is empty when no
    // page is open.
    std::string tabInFront() {
        auto list = session().httpGet("/json/list");
        for (const auto& entry : list.as_array()) {
            if (entry.at("type").as_string() == "page") return std::string(entry.at("title").as_string());
        }
        return {};
    }
    // Compares the whole list, so number and order of the tabs must match too. It gives false once
    // the time limit has passed.
    bool tabsAre(const std::vector<std::string>& expected) {
        return eventually([&] { return titles(control_->tabs()) == expected; });
    }

    // Members are destroyed in reverse order: the control first, then the browser, and the folder
    // that holds the browser's profile last. Keep the folder declared before the browser.
    testing::TempFolder folder_{"bexil-chromium"};
    std::filesystem::path executable_;
    std::unique_ptr<testing::RunningProgram> browser_;
    DevToolsEndpoint endpoint_;
    std::unique_ptr<ChromiumBrowserControl> control_;
};

TEST_F(HeadlessChromium, ListsSwitchesAndClosesTabsByTheirIndex) {
    openTab(page("b"));
    openTab(page("c"));
    ASSERT_TRUE(tabsAre({"Page A", "Page B", "Page C"}));
    auto listed = control_->tabs();
    EXPECT_EQ(listed[1].url, page("b"));

    // Tab indexes start at 1: here 1 is Page A, 2 is Page B and 3 is Page C.
    control_->activateTab(1);
    EXPECT_TRUE(eventually([&] { return tabInFront() == "Page A"; }));
    // Switching keeps the order the phone was shown.
    EXPECT_EQ(titles(control_->tabs()), (std::vector<std::string>{"Page A", "Page B", "Page C"}));
    control_->activateTab(3);
    EXPECT_TRUE(eventually([&] { return tabInFront() == "Page C"; }));

    control_->closeTab(2);
    EXPECT_TRUE(tabsAre({"Page A", "Page C"}));

    // With two tabs left the valid indexes are 1 and 2. 0 and -1 lie below them, and 3, valid a
    // moment ago, now lies above.
    for (std::int64_t outside : {0, 3, -1}) {
        EXPECT_THROW(control_->activateTab(outside), BrowserControlError) << outside;
        EXPECT_THROW(control_->closeTab(outside), BrowserControlError) << outside;
    }
    EXPECT_TRUE(tabsAre({"Page A", "Page C"}));
}

TEST_F(HeadlessChromium, GoesBackForwardAndReloadsTheTabInFront) {
    // The new tab is in front, so the navigation below acts on it while Page A stays as it is.
    auto tab = openTab(page("b"));
    ASSERT_TRUE(tabsAre({"Page A", "Page B"}));
    // Loading Page C in the same tab gives it a history of two pages, B and then C, for back and
    // forward to move through.
    session().callOnPage(tab, "Page.navigate", {{"url", page("c")}});
    ASSERT_TRUE(tabsAre({"Page A", "Page C"}));

    control_->navigate(BrowserControl::Navigation::back);
    EXPECT_TRUE(tabsAre({"Page A", "Page B"}));
    // At the start of the history there is nowhere further back.
    control_->navigate(BrowserControl::Navigation::back);
    // No change is expected, so there is nothing to wait for. The pause gives a wrong step the
    // time to show up.
    std::this_thread::sleep_for(bexil::testing::scaled(300ms));
    EXPECT_TRUE(tabsAre({"Page A", "Page B"}));
    control_->navigate(BrowserControl::Navigation::forward);
    EXPECT_TRUE(tabsAre({"Page A", "Page C"}));
    // Page C is the newest entry, so forward has nowhere to go and must not throw.
    control_->navigate(BrowserControl::Navigation::forward);

    session().callOnPage(tab, "Page.navigate", {{"url", page("counter")}});
    std::string first;
    ASSERT_TRUE(eventually([&] {
        // The vector counts from 0, so at(1) is the second tab, the one activateTab would call 2.
        first = control_->tabs().at(1).title;
        return first.rfind("Load ", 0) == 0;
    }));
    control_->navigate(BrowserControl::Navigation::reload);
    EXPECT_TRUE(eventually([&] {
        auto now = control_->tabs().at(1).title;
        // The prefix check keeps a passing title from counting as the new load, should the tab
        // show something else for a moment while it reloads.
        return now.rfind("Load ", 0) == 0 && now != first;
    }));
}

TEST_F(HeadlessChromium, OpensAPhoneSizedWindowInFrontAndClosesItAgain) {
    openTab(page("b"));
    ASSERT_TRUE(tabsAre({"Page A", "Page B"}));
    control_->openWindow(430, 932, 50, 50);
    // The new window is the front one, with one blank tab.
    ASSERT_TRUE(eventually([&] {
        // tabs() now covers only the new window, so the list goes from two tabs to one although
        // pages A and B are still open.
        auto tabs = control_->tabs();
        return tabs.size() == 1 && tabs[0].url == "about:blank";
    }));
    auto list = session().httpGet("/json/list");
    std::string blank(list.as_array().at(0).at("id").as_string());
    // The browser itself is asked for the bounds, which shows that openWindow takes width, height,
    // left and top in that order.
    auto window = session().call("Browser.getWindowForTarget", {{"targetId", blank}});
    const auto& bounds = window.at("bounds").as_object();
    EXPECT_EQ(bounds.at("width").as_int64(), 430);
    EXPECT_EQ(bounds.at("height").as_int64(), 932);
    EXPECT_EQ(bounds.at("left").as_int64(), 50);
    EXPECT_EQ(bounds.at("top").as_int64(), 50);

    // The first window comes to the front again with both of its tabs.
    control_->closeFrontWindow();
    EXPECT_TRUE(tabsAre({"Page A", "Page B"}));
}

// The socket inodes of the listening TCP sockets on this machine.
std::set<std::string> listeningSockets() {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of the table holds the column names.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // The inode is the tenth field. The two queue sizes are joined by a colon, as are the
            // two timer values, so each pair reads as one field.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // The state is written in hexadecimal, and 0A is the kernel's value for a listening
            // socket.
            if (state == "0A") inodes.insert(inode);
        }
    }
    return inodes;
}

// The process and every process below it.
std::vector<int> processTree(int root) {
    auto table = testing::processTable();
    std::vector<int> tree{root};
    // The list grows while it is walked, so this loop goes by index: push_back may move the
    // elements and would leave iterators dangling. Root 10 with child 11 and grandchild 12 gives
    // 10, 11, 12.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& process : table)
            if (process.parent == tree[i]) tree.push_back(process.pid);
    return tree;
}

// The sockets the processes hold open, as "socket:[inode]" names.
std::set<std::string> socketsOf(const std::vector<int>& processes) {
    std::set<std::string> inodes;
    for (int pid : processes) {
        std::error_code error;
        // With the error code, a process that has already ended yields an empty loop instead of an
        // exception when its folder is opened.
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            auto target = std::filesystem::read_symlink(fd.path(), error).string();
            // Only the bare inode is kept, the form /proc/net/tcp uses: "socket:[4711]" has 13
            // characters, so substr(8, 4) gives "4711".
            if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

TEST(ChromiumBrowserControl, StartsABrowserOfItsOwnWhenNoneAnswersAndDrivesItOverPipesAlone) {
    auto executable = findOnPath("chromium");
    if (!executable) GTEST_SKIP() << "chromium is not installed";
    testing::TempFolder folder("bexil-chromium");
    auto profile = folder / "profile";
    std::vector<std::string> launched;
    ChromiumBrowserControl::Options options;
    // Nothing writes this file, so the control finds no running browser and openWindow has to
    // launch one.
    options.activePortFiles = {folder / "DevToolsActivePort"};
    options.timeout = bexil::testing::scaled(20s);
    options.launchCommand = [&](int width, int height, int x, int y) {
        launched = ChromiumBrowserControl::launchArguments(*executable, profile, width, height, x, y);
        // The browser gets a copy with extra switches, while launched keeps the list as
        // launchArguments built it for the checks below.
        auto arguments = launched;
        // Only here, without a display.
        arguments.insert(arguments.begin() + 1, "--headless=new");
        // Chromium refuses to run as root with its sandbox on. The switches go in after the first
        // element, which has to stay the program's path.
        if (::geteuid() == 0) arguments.insert(arguments.begin() + 1, "--no-sandbox");
        return arguments;
    };
    // Declared outside the block because the process is looked up once more after the control is
    // gone.
    std::optional<int> pid;
    {
        ChromiumBrowserControl control(options);
        // Before a window is opened there is no browser to ask, and tabs() reports that by
        // throwing rather than with an empty list.
        EXPECT_THROW(control.tabs(), BrowserControlError);
        control.openWindow(430, 932, 50, 50);
        pid = control.ownBrowserProcess();
        ASSERT_TRUE(pid);
        EXPECT_EQ(launched.front(), executable->string());
        EXPECT_NE(std::find(launched.begin(), launched.end(), "--remote-debugging-pipe"), launched.end());
        EXPECT_NE(std::find(launched.begin(), launched.end(), "--window-size=430,932"), launched.end());
        EXPECT_NE(std::find(launched.begin(), launched.end(), "--window-position=50,50"), launched.end());
        // The browser starts at its own pace; until its pipes answer there is no tab.
        auto oneBlankTab = [&] {
            try {
                auto tabs = control.tabs();
                return tabs.size() == 1 && tabs[0].url == "about:blank";
            } catch (const BrowserControlError&) {
                return false;
            }
        };
        EXPECT_TRUE(eventually(oneBlankTab, bexil::testing::scaled(30s)));

        // Driven, it listens nowhere, and wrote no port for anyone to find.
        control.openWindow(400, 300, 0, 0);
        EXPECT_TRUE(eventually(oneBlankTab));
        auto listening = listeningSockets();
        auto held = socketsOf(processTree(*pid));
        // The processes hold other kinds of sockets too, such as Unix ones. Those do not matter
        // here, as listening was filled from the TCP tables alone.
        for (const auto& inode : held) EXPECT_EQ(listening.count(inode), 0u) << "listening socket " << inode;
        EXPECT_FALSE(std::filesystem::exists(profile / "DevToolsActivePort"));
    }
    // The browser ends with the control that alone could drive it.
    EXPECT_NE(::kill(*pid, 0), 0);
}

TEST(ChromiumBrowserControl, ReportsNoBrowserWhenNoEndpointAnswers) {
    testing::TempFolder folder;
    // Keeps its port open for the whole test without answering, for the cases where a connection
    // succeeds but no reply follows.
    testing::SilentTcpListener silent;
    // The listener is gone when the lambda returns, which leaves a real port number that nobody
    // listens on.
    auto closedPort = [] {
        testing::SilentTcpListener gone;
        return gone.port();
    }();
    struct Case {
        const char* name;
        std::string contents;
    };
    std::vector<Case> cases{
        {"no file", ""},
        {"not a port", "port\n/devtools/browser/x\n"},
        {"no browser path", std::to_string(silent.port()) + "\n"},
        {"nobody listening", std::to_string(closedPort) + "\n/devtools/browser/x\n"},
        {"never answers", std::to_string(silent.port()) + "\n/devtools/browser/x\n"},
    };
    for (const auto& c : cases) {
        auto file = folder / "DevToolsActivePort";
        // The file is removed first, so no case can read what the one before it left behind.
        std::filesystem::remove(file);
        if (!c.contents.empty()) std::ofstream(file) << c.contents;
        ChromiumBrowserControl::Options options;
        options.activePortFiles = {file};
        // This limit is what ends a call to the silent listener, where a reply would never come.
        options.timeout = 300ms;
        bool launched = false;
        options.launchCommand = [&](int, int, int, int) {
            launched = true;
            // An empty command gives the control nothing to start; the flag alone shows that
            // openWindow asked for a launch.
            return std::vector<std::string>{};
        };
        ChromiumBrowserControl control(options);
        auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(control.tabs(), BrowserControlError) << c.name;
        EXPECT_THROW(control.activateTab(1), BrowserControlError) << c.name;
        EXPECT_THROW(control.navigate(BrowserControl::Navigation::reload), BrowserControlError) << c.name;
        // With no browser there is no front window to close, so this call returns quietly where
        // the three above throw.
        EXPECT_NO_THROW(control.closeFrontWindow()) << c.name;
        control.openWindow(430, 932, 50, 50);
        EXPECT_TRUE(launched) << c.name;
        // Five calls that each wait 300 ms come to 1.5 s, well inside the limit, while a call that
        // ignored the timeout and kept waiting for the silent listener would go past it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, bexil::testing::scaled(5s)) << c.name;
    }
}

}  // namespace
}  // namespace bexil
