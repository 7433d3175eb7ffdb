#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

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

    // Each answers its client itself.
    virtual Awaitable handleStreamStart(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleScreenshotRequest(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleBrowserOpenUrl(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleBrowserMobileViewport(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleBrowserDesktopViewport(std::string clientId, WSPacket packet) = 0;
    virtual Awaitable handleBrowserTabList(std::string clientId, WSPacket packet) = 0;

    // No reply.
    virtual Awaitable handleBrowserTabSwitch(WSPacket packet) = 0;
    virtual Awaitable handleBrowserTabClose(WSPacket packet) = 0;

    // The twelve remote-input actions; runs to completion without suspending.
    virtual void handleRemoteInput(const WSPacket& packet) = 0;

    // Sends the key with the modifiers to the browser.
    virtual Awaitable sendBrowserShortcut(std::string key, KeyModifiers modifiers) = 0;

    // Stops capture and encoding of the current stream (nothing when none
    // runs) and logs "Stream stopped".
    virtual Awaitable stopStreaming() = 0;

    // Finds the window of the last stream's stack again and restarts encoder
    // and capture.
    virtual Awaitable restartScreenCapture() = 0;

    // Daemon start: a simulator rotation restarts the screen capture.
    virtual void installRotateCallback() = 0;
};

// Streams nothing.
class NullStreamHandlers final : public StreamHandlers {
public:
    Awaitable handleStreamStart(std::string, WSPacket) override { co_return; }
    Awaitable handleScreenshotRequest(std::string, WSPacket) override { co_return; }
    Awaitable handleBrowserOpenUrl(std::string, WSPacket) override { co_return; }
    Awaitable handleBrowserMobileViewport(std::string, WSPacket) override { co_return; }
    Awaitable handleBrowserDesktopViewport(std::string, WSPacket) override { co_return; }
    Awaitable handleBrowserTabList(std::string, WSPacket) override { co_return; }
    Awaitable handleBrowserTabSwitch(WSPacket) override { co_return; }
    Awaitable handleBrowserTabClose(WSPacket) override { co_return; }
    void handleRemoteInput(const WSPacket&) override {}
    Awaitable sendBrowserShortcut(std::string, KeyModifiers) override { co_return; }
    Awaitable stopStreaming() override { co_return; }
    Awaitable restartScreenCapture() override { co_return; }
    void installRotateCallback() override {}
};

}  // namespace bexil::stream
