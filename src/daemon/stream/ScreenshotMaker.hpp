#pragma once

#include <memory>
#include <string>

#include "daemon/stream/ScreenCaptureService.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::stream {

// The picture of a "screenshot:result": the running stream's latest frame,
// else the selected window's own image, else the error text.
class ScreenshotMaker {
public:
    struct Result {
        WSPacket::Payload payload;
        // For the daemon's debug log.
        std::string logLine;
    };

    ScreenshotMaker(std::shared_ptr<ScreenCaptureService> capture, std::shared_ptr<ScreenServer> server,
                    std::shared_ptr<JpegEncoder> jpeg);

    Result take(const std::string& clientId);
    static double qualityFor(const std::string& clientId) { return clientId == "relay" ? 0.5 : 0.7; }

private:
    std::shared_ptr<ScreenCaptureService> capture_;
    std::shared_ptr<ScreenServer> server_;
    std::shared_ptr<JpegEncoder> jpeg_;
};

}  // namespace bexil::stream
