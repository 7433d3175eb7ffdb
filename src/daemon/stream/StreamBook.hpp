#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Clock.hpp"

namespace bexil::stream {

class H264Encoder;

// The state of the screen stream. Owned by the stream family; main actor.
struct StreamBook {
    // Present only while a stream runs.
    std::shared_ptr<H264Encoder> h264Encoder;
    // Readers take none as "web".
    std::optional<std::string> lastStreamStack;
    // The browser application of the mobile viewport.
    std::optional<std::int64_t> mobileViewportWindow;
    std::optional<std::uint32_t> originalWindowId;
    std::optional<std::uint32_t> savedDesktopWindowId;
    // The stream's own mark of activity: when its watchdog started, or what
    // the session was told; the watchdog also reads the daemon's.
    std::optional<Clock::TimePoint> streamActivity;
    // The stream watchdog.
    std::unique_ptr<ScheduledTimer> clientActivityTimer;
};

}  // namespace bexil::stream
