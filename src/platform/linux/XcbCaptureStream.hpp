#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ScreenServer.hpp"

namespace bexil {

class XcbConnection;

// Grabs the window (or the root) on a thread of its own at the configured
// rate, crops and scales each picture to the configured size and hands it
// on. The pointer is not drawn into the frames.
class XcbCaptureStream final : public CaptureStream {
public:
    XcbCaptureStream(std::shared_ptr<XcbConnection> connection, CaptureConfiguration configuration);
    ~XcbCaptureStream() override;

    void start(FrameHandler handler) override;
    void stop() override;

private:
    void run(FrameHandler handler);

    std::shared_ptr<XcbConnection> connection_;
    CaptureConfiguration configuration_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace bexil
