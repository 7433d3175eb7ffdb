#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bexil {

// A browser request that could not be carried out (no browser reachable, an
// index out of range, …).
class BrowserControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user's web browser, driven from outside: its tabs in the front window,
// history navigation and the window for the phone-sized view. Every call
// blocks until the browser has answered; callers run it off the main actor.
class BrowserControl {
public:
    struct Tab {
        std::string title;
        std::string url;
    };
    enum class Navigation { back, forward, reload };

    virtual ~BrowserControl() = default;

    // The tabs of the front window, in tab order; empty when it has no
    // window. Throws BrowserControlError.
    virtual std::vector<Tab> tabs() = 0;
    // 1-based indexes into the front window's tabs. Throw BrowserControlError.
    virtual void activateTab(std::int64_t index) = 0;
    virtual void closeTab(std::int64_t index) = 0;
    // On the front window's active tab. Throws BrowserControlError.
    virtual void navigate(Navigation navigation) = 0;
    // A new window of that size in points at (x, y), showing a blank page.
    virtual void openWindow(int width, int height, int x, int y) = 0;
    // Closes the front window's tab in front, as the close key does (the
    // phone-sized window holds just that one).
    virtual void closeFrontWindow() = 0;
};

// No browser can be driven on this machine: every request fails.
class UnavailableBrowserControl final : public BrowserControl {
public:
    static constexpr const char* kReason = "No browser to control: no Chromium is installed";
    std::vector<Tab> tabs() override { throw BrowserControlError(kReason); }
    void activateTab(std::int64_t) override { throw BrowserControlError(kReason); }
    void closeTab(std::int64_t) override { throw BrowserControlError(kReason); }
    void navigate(Navigation) override { throw BrowserControlError(kReason); }
    void openWindow(int, int, int, int) override {}
    void closeFrontWindow() override {}
};

}  // namespace bexil
