#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ProcessCommand.hpp"
#include "support/RunningProgram.hpp"
#include "support/TempFolder.hpp"
#include "support/XvfbDisplay.hpp"

namespace bexil::testing {

// A private desktop session with an accessibility bus: an Xvfb display, a
// session dbus-daemon and at-spi2's bus launcher on it, all in a temp folder
// of their own and ended when the object goes.
class AccessibilityDesktop {
public:
    static constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

    // Null when a piece is not installed or does not come up; the reason is
    // in `whyNot`.
    static std::unique_ptr<AccessibilityDesktop> start(std::string& whyNot);
    ~AccessibilityDesktop();
    AccessibilityDesktop(const AccessibilityDesktop&) = delete;
    AccessibilityDesktop& operator=(const AccessibilityDesktop&) = delete;

    const std::string& sessionBusAddress() const noexcept { return sessionAddress_; }
    // What a program of this session sees: its display, its session bus, and
    // Qt's accessibility switched on.
    EnvironmentMap environment() const;
    // The same, as a look-up for the code under test.
    std::function<std::optional<std::string>(const char*)> getenv() const;

    // Ends the bus launcher (and the accessibility bus with it), or starts
    // it again; false with the reason in `whyNot` when it does not answer.
    void stopAccessibilityBus();
    bool startAccessibilityBus(std::string& whyNot);

private:
    AccessibilityDesktop() = default;

    TempFolder folder_{"bexil-a11y"};
    std::unique_ptr<XvfbDisplay> display_;
    std::unique_ptr<RunningProgram> sessionBus_;
    std::unique_ptr<RunningProgram> launcher_;
    std::string sessionAddress_;
};

}  // namespace bexil::testing
