#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "daemon/stream/ScreenCaptureService.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::stream {

// The picture of a "screenshot:result": the running stream's latest frame,
// else the selected window's own image, else the error text. A picture is
// sent only whole: one too large for the phone's packet is encoded again at
// a lower quality, then at half the size, until it fits.
class ScreenshotMaker {
public:
    struct Result {
        WSPacket::Payload payload;
        // For the daemon's debug log.
        std::string logLine;
    };

    ScreenshotMaker(std::shared_ptr<ScreenCaptureService> capture, std::shared_ptr<ScreenServer> server,
                    std::shared_ptr<JpegEncoder> jpeg);

    // What a screenshot shows and where it came from.
    struct Picture {
        PixelBufferRef frame;
        std::string source;
    };
    // Main actor: the frame to send, if there is one.
    std::optional<Picture> picture() const;
    // On any thread: the answer that carries it to `clientId`.
    static Result answer(const std::optional<Picture>& picture, JpegEncoder& jpeg, const std::string& clientId);
    Result take(const std::string& clientId) { return answer(picture(), *jpeg_, clientId); }
    const std::shared_ptr<JpegEncoder>& encoder() const { return jpeg_; }

    static double qualityFor(const std::string& clientId) { return clientId == "relay" ? 0.5 : 0.7; }
    // What the packet's other members take beside the picture.
    static constexpr std::size_t kPacketRoom = 1024;

private:
    std::shared_ptr<ScreenCaptureService> capture_;
    std::shared_ptr<ScreenServer> server_;
    std::shared_ptr<JpegEncoder> jpeg_;
};

}  // namespace bexil::stream
