#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/ScreenServer.hpp"

namespace bexil {

class XcbConnection;
class XcbImageGrabber;

// The X server's screen: the managed top-level windows (_NET_CLIENT_LIST,
// or the mapped children of the root where no window manager runs) and the
// root window as the one display.
class XcbScreenServer final : public ScreenServer {
public:
    // An empty name takes $DISPLAY.
    explicit XcbScreenServer(const std::string& displayName = {});
    ~XcbScreenServer() override;

    bool preflightAccess() override;
    ShareableContent shareableContent() override;
    std::unique_ptr<CaptureStream> makeStream(const CaptureConfiguration& configuration) override;
    PixelBufferRef windowImage(std::uint32_t windowId) override;

private:
    std::shared_ptr<XcbConnection> connection_;
    std::mutex grabberMutex_;
    std::unique_ptr<XcbImageGrabber> grabber_;
};

}  // namespace bexil
