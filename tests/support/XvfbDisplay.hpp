#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace bexil::testing {

// A private Xvfb server on a display number it picks itself; ended when the
// object goes.
class XvfbDisplay {
public:
    // Null when Xvfb is not installed or does not come up; the reason is in
    // `whyNot`.
    static std::unique_ptr<XvfbDisplay> start(std::string& whyNot, const std::string& screen = "1280x720x24");
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N", for XCB and $DISPLAY.
    const std::string& name() const noexcept { return name_; }

private:
    XvfbDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
    pid_t pid_;
    std::string name_;
};

// What a window manager sends to `window` when its title bar's close is
// pressed.
void closeFromTitleBar(const std::string& displayName, std::uint32_t window);

}  // namespace bexil::testing
