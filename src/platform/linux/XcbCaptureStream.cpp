#include "platform/linux/XcbCaptureStream.hpp"

#include <algorithm>
#include <chrono>

#include "platform/linux/XcbConnection.hpp"
#include "platform/linux/XcbImageGrabber.hpp"

namespace bexil {

XcbCaptureStream::XcbCaptureStream(std::shared_ptr<XcbConnection> connection, CaptureConfiguration configuration)
    : connection_(std::move(connection)), configuration_(std::move(configuration)) {}

XcbCaptureStream::~XcbCaptureStream() { stop(); }

void XcbCaptureStream::start(FrameHandler handler) {
    if (captureThread_.joinable()) throw ScreenContentError(-1, "The stream is already running");
    if (!connection_->isOpen()) throw ScreenContentError(-1, "Cannot connect to the X display");
    xcb_drawable_t drawable = configuration_.windowId.value_or(connection_->root());
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_->get(), xcb_get_geometry(connection_->get(), drawable), nullptr));
    if (!geometry) throw ScreenContentError(-1, "The window to capture is gone");
    if (connection_->bitsPerPixel(geometry->depth) != 32)
        throw ScreenContentError(-1, "The window's pixel format cannot be captured");
    area_ = configuration_.sourceRect;
    if (!configuration_.windowId && configuration_.displayId != 0 && configuration_.displayId != connection_->root()) {
        // A display is one monitor of the root window.
        auto monitors = connection_->monitors();
        auto monitor = std::find_if(monitors.begin(), monitors.end(),
                                    [this](const XcbMonitor& m) { return m.name == configuration_.displayId; });
        if (monitor == monitors.end()) throw ScreenContentError(-1, "The display to capture is gone");
        area_ = ScreenRect{double(monitor->x), double(monitor->y), double(monitor->width), double(monitor->height)};
    }
    // The window's own contents for as long as the stream runs, where the
    // server can keep them; else what lies on the screen where it is.
    if (configuration_.windowId) redirected_ = connection_->redirect(*configuration_.windowId);
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        pending_.clear();
    }
    deliveryThread_ = std::thread([this, handler = std::move(handler)]() mutable { deliver(std::move(handler)); });
    captureThread_ = std::thread([this] { capture(); });
}

void XcbCaptureStream::join(std::thread& thread) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void XcbCaptureStream::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    join(captureThread_);
    join(deliveryThread_);
    if (redirected_) connection_->unredirect(*configuration_.windowId);
    redirected_ = false;
    std::lock_guard lock(mutex_);
    pending_.clear();
}

void XcbCaptureStream::capture() {
    using Clock = std::chrono::steady_clock;
    XcbImageGrabber grabber(connection_);
    xcb_drawable_t drawable = configuration_.windowId.value_or(connection_->root());
    auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        1.0 / static_cast<double>(configuration_.framesPerSecond > 0 ? configuration_.framesPerSecond : 1)));
    auto depth = static_cast<std::size_t>(std::max(1, configuration_.queueDepth));
    auto next = Clock::now();
    for (;;) {
        bool full;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            full = pending_.size() >= depth;
        }
        // A window that is gone or unreadable for a moment yields no frame;
        // the stream goes on until it is stopped.
        if (!full) {
            if (auto picture = grabber.grab(drawable, area_, configuration_.showsCursor)) {
                auto frame = grabber.scaled(picture, configuration_.width, configuration_.height);
                {
                    std::lock_guard lock(mutex_);
                    pending_.push_back(std::move(frame));
                }
                wake_.notify_all();
            }
        }
        // Ticks stay on one grid, so the rate holds however long a grab
        // takes; a stream that fell a whole tick behind starts a new grid.
        next += interval;
        auto now = Clock::now();
        if (next + interval < now) next = now;
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
}

void XcbCaptureStream::deliver(FrameHandler handler) {
    for (;;) {
        PixelBufferRef frame;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            frame = std::move(pending_.front());
            pending_.pop_front();
        }
        handler(std::move(frame));
    }
}

}  // namespace bexil
