#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PixelBuffer.hpp"
#include "platform/ScreenServer.hpp"
#include "platform/linux/XcbConnection.hpp"

namespace bexil {

// Reads pictures of windows into BGRA buffers: through a shared-memory
// segment where the server offers MIT-SHM (and accepts our segment), else
// with plain GetImage. A window that the connection holds redirected is read
// from its own pixmap, so what covers it does not show; any other is read
// where it lies on the screen. One grabber serves one thread.
class XcbImageGrabber {
public:
    explicit XcbImageGrabber(std::shared_ptr<XcbConnection> connection);
    ~XcbImageGrabber();
    XcbImageGrabber(const XcbImageGrabber&) = delete;
    XcbImageGrabber& operator=(const XcbImageGrabber&) = delete;

    // `area` is in the drawable's own pixels; a part outside the drawable,
    // or off the screen where the window is read from the screen, comes out
    // black. With `withPointer`, the pointer's
    // image is drawn where the pointer is, as the user sees it. Null when the
    // drawable is gone or its pixels are not 32-bit.
    PixelBufferRef grab(xcb_drawable_t drawable, std::optional<ScreenRect> area = {}, bool withPointer = false);

    bool usesSharedMemory() const noexcept { return sharedMemoryUsable_; }
    // The server tells where the pointer is and how it looks (XFixes).
    bool drawsPointer() const noexcept { return xfixesUsable_; }

    // Nearest-neighbour resize.
    PixelBufferRef scaled(const PixelBufferRef& source, int width, int height);

private:
    // A picture of that size whose pixels are all about to be written: one
    // of ours that nobody holds any more where there is one, so a stream
    // reuses the same few buffers instead of faulting in fresh memory for
    // every frame.
    std::shared_ptr<PixelBuffer> takeBuffer(int width, int height);
    bool copyRegion(xcb_drawable_t drawable, int x, int y, int width, int height, PixelBuffer& target, int targetX,
                    int targetY);
    bool ensureSegment(std::size_t size);
    // Blends the pointer image into `picture`, whose top-left pixel is at
    // (originX, originY) on the root window.
    void drawPointer(PixelBuffer& picture, int originX, int originY);
    void releaseSegment();

    std::shared_ptr<XcbConnection> connection_;
    bool sharedMemoryUsable_ = false;
    bool xfixesUsable_ = false;
    xcb_shm_seg_t segment_ = 0;
    int segmentId_ = -1;
    std::uint8_t* segmentMemory_ = nullptr;
    std::size_t segmentSize_ = 0;
    std::vector<std::shared_ptr<PixelBuffer>> buffers_;
};

}  // namespace bexil
