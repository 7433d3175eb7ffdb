#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.hpp"

namespace bexil::testing {

// A top-level window on its own X connection, painted in four quadrants of
// known colours (top left red, top right green, bottom left blue, bottom
// right white), that records the pointer and key events it receives.
class XcbTestWindow {
public:
    struct Event {
        std::uint8_t type = 0;    // XCB_BUTTON_PRESS, XCB_MOTION_NOTIFY, XCB_KEY_PRESS …
        std::uint8_t detail = 0;  // button or key code
        std::uint16_t state = 0;  // modifier and button mask
        int x = 0;                // in the window
        int y = 0;
        int rootX = 0;
        int rootY = 0;
    };

    struct Options {
        int x = 100;
        int y = 80;
        int width = 400;
        int height = 300;
        std::string title = "Test window";
        std::string instanceName = "test";
        std::string className = "Tester";
        std::uint32_t pid = 4242;
    };

    static constexpr std::uint32_t kTopLeft = 0xff0000, kTopRight = 0x00ff00, kBottomLeft = 0x0000ff,
                                   kBottomRight = 0xffffff;

    // The 640×360 Chromium-classed window of the pattern that the stream
    // tests capture.
    static Options chromiumPattern() {
        return Options{.x = 40,
                       .y = 30,
                       .width = 640,
                       .height = 360,
                       .title = "Pattern",
                       .instanceName = "chromium",
                       .className = "Chromium"};
    }
    static std::vector<Event> ofType(const std::vector<Event>& events, std::uint8_t type);

    XcbTestWindow(const std::string& display, Options options);
    ~XcbTestWindow();
    XcbTestWindow(const XcbTestWindow&) = delete;
    XcbTestWindow& operator=(const XcbTestWindow&) = delete;

    xcb_window_t id() const noexcept { return window_ ? window_ : destroyedId_; }
    const Options& options() const noexcept { return options_; }

    std::vector<Event> events() const;
    // Waits until `done` holds for the events so far; false at the limit.
    bool waitForEvents(const std::function<bool(const std::vector<Event>&)>& done,
                       std::chrono::milliseconds limit = scaled(std::chrono::seconds(5))) const;
    // The keysym the server maps `keycode` to at this moment, in the column
    // that the shift state picks.
    std::uint32_t keysymOf(std::uint8_t keycode, bool shifted) const;
    // The characters typed so far as keysyms, Shift itself left out and a
    // Unicode keysym taken as the legacy one of the same character.
    std::vector<std::uint32_t> typedKeysyms() const;
    void destroy();

private:
    void paint();
    void readEvents();

    Options options_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_window_t destroyedId_ = 0;
    xcb_window_t wakeWindow_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    bool exposed_ = false;
};

}  // namespace bexil::testing
