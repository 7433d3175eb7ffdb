#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/ScreenServer.hpp"

namespace bexil {

class XcbConnection;

// Grabs the window (or the display's monitor of the root) on a thread of
// its own at the configured rate, crops and scales each picture to the
// configured size and hands it on from a second thread, so a slow frame
// handler does not hold up the next grab. At most the configured queue depth
// of frames wait for the handler; a tick that finds the queue full grabs
// nothing. The pointer is drawn into the frames when the configuration
// shows it. A window is redirected while the stream runs, so its frames
// show its own contents where another window covers it.
class XcbCaptureStream final : public CaptureStream {
public:
    XcbCaptureStream(std::shared_ptr<XcbConnection> connection, CaptureConfiguration configuration);
    ~XcbCaptureStream() override;

    void start(FrameHandler handler) override;
    void stop() override;

private:
    void capture();
    void deliver(FrameHandler handler);
    static void join(std::thread& thread);

    std::shared_ptr<XcbConnection> connection_;
    CaptureConfiguration configuration_;
    // The part of the drawable grabbed; none takes all of it.
    std::optional<ScreenRect> area_;
    // The stream holds the window redirected, to read its own contents.
    bool redirected_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<PixelBufferRef> pending_;
    std::thread captureThread_;
    std::thread deliveryThread_;
};

}  // namespace bexil
