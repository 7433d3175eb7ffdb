#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/InputEventPoster.hpp"

namespace bexil {

// What the accessibility service shows of other programs' windows, read as
// snapshots: one element with its attributes and its children in order.
struct AccessibilityElement {
    std::optional<std::string> role{};
    std::optional<std::string> subrole{};
    std::optional<std::string> title{};
    std::optional<std::string> value{};
    std::optional<ScreenPoint> position{};
    std::optional<ScreenPoint> size{};  // width in x, height in y
    std::optional<bool> minimized{};
    std::vector<AccessibilityElement> children{};
};

struct AccessibleApplication {
    std::int32_t processId = 0;
    std::optional<std::string> bundleIdentifier{};
};

class AccessibilityTree {
public:
    virtual ~AccessibilityTree() = default;

    // Whether this process may read other programs' windows at all.
    virtual bool isTrusted() = 0;
    // Why it may not, for one line in the log; empty when it may.
    virtual std::string unavailableReason() = 0;
    // In the system's order.
    virtual std::vector<AccessibleApplication> runningApplications() = 0;
    // The application's windows; none when they cannot be read.
    virtual std::optional<std::vector<AccessibilityElement>> windows(std::int32_t processId) = 0;
    // Whether a click took effect; may run on any thread.
    using ClickDone = std::function<void(bool pressed)>;
    // A left click at a global point, without moving the pointer first;
    // `done` hears how it went once it was tried.
    virtual void click(ScreenPoint point, ClickDone done) = 0;
};

}  // namespace bexil
