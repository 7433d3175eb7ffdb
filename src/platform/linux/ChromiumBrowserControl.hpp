#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/BrowserControl.hpp"
#include "platform/linux/DevToolsSession.hpp"

namespace bexil {

// Chromium driven through its DevTools protocol on 127.0.0.1. The browser is
// the first one that answers at the endpoint named in one of the profiles'
// "DevToolsActivePort" files. Its front window is the window of the tab used
// last; tabs keep the order in which this control first saw them, so an
// index the phone was shown still names the same tab after a switch.
class ChromiumBrowserControl final : public BrowserControl {
public:
    struct Options {
        // "DevToolsActivePort" files, asked in this order.
        std::vector<std::filesystem::path> activePortFiles;
        // Starts a browser that opens one window of that size and place,
        // for when none answers; empty: nothing is started.
        std::function<void(int width, int height, int x, int y)> launch;
        std::chrono::milliseconds timeout{5000};
    };

    explicit ChromiumBrowserControl(Options options);

    // The argv that starts Debian's Chromium on `profileFolder` with its
    // DevTools on a free loopback port and one window of that size and place.
    static std::vector<std::string> launchArguments(const std::filesystem::path& executable,
                                                    const std::filesystem::path& profileFolder, int width, int height,
                                                    int x, int y);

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

    // None when no browser answers.
    std::unique_ptr<DevToolsSession> connect();
    std::unique_ptr<DevToolsSession> connectOrThrow();
    FrontWindow frontWindow(DevToolsSession& session);
    std::string targetAt(DevToolsSession& session, std::int64_t index);

    Options options_;
    std::mutex mutex_;
    // Every tab seen so far, in the order first seen.
    std::vector<std::string> seenOrder_;
};

}  // namespace bexil
