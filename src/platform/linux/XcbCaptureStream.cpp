#include "platform/linux/XcbCaptureStream.hpp"

#include <chrono>

#include "platform/linux/XcbConnection.hpp"
#include "platform/linux/XcbImageGrabber.hpp"

namespace bexil {

XcbCaptureStream::XcbCaptureStream(std::shared_ptr<XcbConnection> connection, CaptureConfiguration configuration)
    : connection_(std::move(connection)), configuration_(std::move(configuration)) {}

XcbCaptureStream::~XcbCaptureStream() { stop(); }

void XcbCaptureStream::start(FrameHandler handler) {
    if (thread_.joinable()) throw ScreenContentError(-1, "The stream is already running");
    if (!connection_->isOpen()) throw ScreenContentError(-1, "Cannot connect to the X display");
    xcb_drawable_t drawable = configuration_.windowId.value_or(connection_->root());
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_->get(), xcb_get_geometry(connection_->get(), drawable), nullptr));
    if (!geometry) throw ScreenContentError(-1, "The window to capture is gone");
    if (connection_->bitsPerPixel(geometry->depth) != 32)
        throw ScreenContentError(-1, "The window's pixel format cannot be captured");
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this, handler = std::move(handler)]() mutable { run(std::move(handler)); });
}

void XcbCaptureStream::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void XcbCaptureStream::run(FrameHandler handler) {
    using Clock = std::chrono::steady_clock;
    XcbImageGrabber grabber(connection_);
    xcb_drawable_t drawable = configuration_.windowId.value_or(connection_->root());
    auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        1.0 / static_cast<double>(configuration_.framesPerSecond > 0 ? configuration_.framesPerSecond : 1)));
    auto next = Clock::now();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        // A window that is gone or unreadable for a moment yields no frame;
        // the stream goes on until it is stopped.
        if (auto picture = grabber.grab(drawable, configuration_.sourceRect)) {
            auto frame = XcbImageGrabber::scaled(picture, configuration_.width, configuration_.height);
            handler(std::move(frame));
        }
        next += interval;
        auto now = Clock::now();
        if (next < now) next = now;
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
}

}  // namespace bexil
