#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/BrowserControl.hpp"
#include "platform/linux/DevToolsSession.hpp"

namespace bexil {

// Chromium driven through its DevTools protocol. The browser is the user's
// own, the first that answers on 127.0.0.1 at the endpoint named in one of
// the "DevToolsActivePort" files, else the one this control started itself,
// whose DevTools run over a pair of pipes only this process holds. Its front
// window is the window of the tab used last; tabs keep the order in which
// this control first saw them, so an index the phone was shown still names
// the same tab after a switch.
class ChromiumBrowserControl final : public BrowserControl {
public:
    struct Options {
        // "DevToolsActivePort" files, asked in this order.
        std::vector<std::filesystem::path> activePortFiles;
        // The argv of a browser of our own that opens one window of that
        // size and place, for when none answers; empty: nothing is started.
        std::function<std::vector<std::string>(int width, int height, int x, int y)> launchCommand;
        std::chrono::milliseconds timeout{5000};
    };

    explicit ChromiumBrowserControl(Options options);
    // Closes the browser of our own: nothing else can drive it.
    ~ChromiumBrowserControl() override;
    ChromiumBrowserControl(const ChromiumBrowserControl&) = delete;
    ChromiumBrowserControl& operator=(const ChromiumBrowserControl&) = delete;

    // The argv that starts Debian's Chromium on `profileFolder` with its
    // DevTools on the pipes of descriptors 3 and 4 and one window of that
    // size and place.
    static std::vector<std::string> launchArguments(const std::filesystem::path& executable,
                                                    const std::filesystem::path& profileFolder, int width, int height,
                                                    int x, int y);

    // The process of the browser of our own; none while there is none.
    std::optional<int> ownBrowserProcess();

    std::vector<Tab> tabs() override;
    void activateTab(std::int64_t index) override;
    void closeTab(std::int64_t index) override;
    void navigate(Navigation navigation) override;
    void openWindow(int width, int height, int x, int y) override;
    void closeFrontWindow() override;

private:
    struct PageTab {
        std::string targetId;
        Tab tab;
    };
    struct FrontWindow {
        // In this control's tab order.
        std::vector<PageTab> tabs;
        // The tab used last; empty when the browser has no tab.
        std::string activeTargetId;
    };

    struct OwnBrowser {
        int pid = -1;
        std::unique_ptr<DevToolsSession> session;
    };

    // The user's browser in `held`, else ours; null when none answers.
    DevToolsSession* connect(std::unique_ptr<DevToolsSession>& held);
    DevToolsSession& connectOrThrow(std::unique_ptr<DevToolsSession>& held);
    // The page tabs, the one used last first.
    std::vector<PageTab> pages(DevToolsSession& session);
    FrontWindow frontWindow(DevToolsSession& session);
    std::string targetAt(DevToolsSession& session, std::int64_t index);
    void noteUsed(const std::string& targetId);
    void startOwnBrowser(const std::vector<std::string>& argv);
    void endOwnBrowser();

    Options options_;
    std::mutex mutex_;
    // Every tab seen so far, in the order first seen.
    std::vector<std::string> seenOrder_;
    std::optional<OwnBrowser> own_;
    // The pipes tell no tab's last use: tabs of our own browser, the one
    // used last first, as this control used or first saw them.
    std::vector<std::string> usedOrder_;
};

}  // namespace bexil
