#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/families/PacketRoute.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::stream {

// Modifier keys of a synthesised shortcut, as a bit set.
enum KeyModifier : std::uint8_t {
    kModifierCommand = 1 << 0,
    kModifierShift = 1 << 1,
    kModifierOption = 1 << 2,
    kModifierControl = 1 << 3,
};
using KeyModifiers = std::uint8_t;

// Screen streaming, screenshots, browser control and remote input.
class StreamHandlers {
public:
    using Awaitable = boost::asio::awaitable<void>;

    virtual ~StreamHandlers() = default;

    // The family's actions, each once: how it is answered and its handler.
    // The handlers hold the family; the dispatcher reads them while it lives.
    virtual PacketRoutes routes() = 0;

    // Stops capture and encoding of the current stream (nothing when none
    // runs) and logs "Stream stopped".
    virtual Awaitable stopStreaming() = 0;

    // Finds the window of the last stream's stack again and restarts encoder
    // and capture.
    virtual Awaitable restartScreenCapture() = 0;

    // Daemon start: a simulator rotation restarts the screen capture.
    virtual void installRotateCallback() = 0;
};

}  // namespace bexil::stream
