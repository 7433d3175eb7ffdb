#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Clock.hpp"

namespace bexil {
namespace stream {
class H264Encoder;
}

// The state of the screen stream, shared by the stream family and the
// core's client bookkeeping. Owned by the daemon; main actor.
struct StreamBook {
    // Present only while a stream runs.
    std::shared_ptr<stream::H264Encoder> h264Encoder;
    // Readers take none as "web".
    std::optional<std::string> lastStreamStack;
    // The browser application of the mobile viewport.
    std::optional<std::int64_t> mobileViewportWindow;
    std::optional<std::uint32_t> originalWindowId;
    std::optional<std::uint32_t> savedDesktopWindowId;
    // The last packet from any client, and every LAN "ping".
    std::optional<Clock::TimePoint> lastClientActivity;
    // The stream watchdog.
    std::unique_ptr<ScheduledTimer> clientActivityTimer;
};

}  // namespace bexil
