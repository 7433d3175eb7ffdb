#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/PixelBuffer.hpp"

namespace bexil {

// Points in the window server's global space, origin at the top left.
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct ScreenApplication {
    std::string applicationName;
    std::int32_t processId = 0;
};

// A top-level window that can be captured.
struct ScreenWindow {
    std::uint32_t windowId = 0;
    std::optional<std::string> title;
    std::optional<ScreenApplication> owningApplication;
    ScreenRect frame;
};

struct ScreenDisplay {
    std::uint32_t displayId = 0;
    int width = 0;
    int height = 0;
};

// The on-screen windows and the displays, in the window server's order.
struct ShareableContent {
    std::vector<ScreenWindow> windows;
    std::vector<ScreenDisplay> displays;
};

// A failed content query or stream start, with the platform's code.
class ScreenContentError : public std::runtime_error {
public:
    ScreenContentError(long code, const std::string& message) : std::runtime_error(message), code_(code) {}
    long code() const noexcept { return code_; }

private:
    long code_;
};

// What one stream captures and how its frames are shaped.
struct CaptureConfiguration {
    // The window alone; none captures the display.
    std::optional<std::uint32_t> windowId;
    std::uint32_t displayId = 0;
    // Output size in pixels; the source is scaled to it.
    int width = 0;
    int height = 0;
    // Part of the source, in its own points; none takes all of it.
    std::optional<ScreenRect> sourceRect;
    bool showsCursor = true;
    int framesPerSecond = 30;
    int queueDepth = 3;
};

// A running capture; frames arrive on the stream's own thread.
class CaptureStream {
public:
    using FrameHandler = std::function<void(PixelBufferRef)>;

    virtual ~CaptureStream() = default;
    // Throws ScreenContentError when the source cannot be captured.
    virtual void start(FrameHandler handler) = 0;
    // Returns once no frame is being delivered any more.
    virtual void stop() = 0;
};

// The window server as far as screen capture needs it.
class ScreenServer {
public:
    virtual ~ScreenServer() = default;

    // Whether the screen may be recorded at all.
    virtual bool preflightAccess() = 0;
    // Throws ScreenContentError.
    virtual ShareableContent shareableContent() = 0;
    virtual std::unique_ptr<CaptureStream> makeStream(const CaptureConfiguration& configuration) = 0;
    // The window's current picture at its own size; null when there is none.
    virtual PixelBufferRef windowImage(std::uint32_t windowId) = 0;
};

}  // namespace bexil
