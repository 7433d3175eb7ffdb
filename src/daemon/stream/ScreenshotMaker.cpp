#include "daemon/stream/ScreenshotMaker.hpp"

#include <array>

#include "daemon/core/PhoneSizedPacket.hpp"
#include "shared/util/Base64.hpp"

namespace bexil::stream {

namespace {

ScreenshotMaker::Result encodedPicture(const Bytes& jpeg, const std::string& source) {
    std::string kilobytes = std::to_string(jpeg.size() / 1024);
    return {{{"data", base64Encode(ByteView(jpeg))}, {"size", kilobytes}},
            "screenshot: captured " + kilobytes + "KB JPEG from " + source};
}

// The picture at half its width and height, each pixel the mean of four.
PixelBufferRef halved(const PixelBuffer& from) {
    auto to = PixelBuffer::makeForOverwrite(from.width / 2, from.height / 2);
    for (int y = 0; y < to->height; ++y) {
        const std::uint8_t* top = from.row(2 * y);
        const std::uint8_t* bottom = from.row(2 * y + 1);
        std::uint8_t* out = to->row(y);
        for (int x = 0; x < to->width; ++x)
            for (int channel = 0; channel < 4; ++channel) {
                int at = 8 * x + channel;
                out[4 * x + channel] =
                    static_cast<std::uint8_t>((top[at] + top[at + 4] + bottom[at] + bottom[at + 4] + 2) / 4);
            }
    }
    return to;
}

}  // namespace

ScreenshotMaker::ScreenshotMaker(std::shared_ptr<ScreenCaptureService> capture, std::shared_ptr<ScreenServer> server,
                                 std::shared_ptr<JpegEncoder> jpeg)
    : capture_(std::move(capture)), server_(std::move(server)), jpeg_(std::move(jpeg)) {}

std::optional<ScreenshotMaker::Picture> ScreenshotMaker::picture() const {
    if (capture_->isCapturing()) {
        if (auto frame = capture_->lastPixelBuffer()) return Picture{std::move(frame), "stream"};
    }
    if (const auto& window = capture_->selectedWindow()) {
        if (auto image = server_->windowImage(window->windowId)) return Picture{std::move(image), "window"};
    }
    return std::nullopt;
}

ScreenshotMaker::Result ScreenshotMaker::answer(const std::optional<Picture>& picture, JpegEncoder& jpeg,
                                                const std::string& clientId) {
    if (!picture)
        return {{{"error", "No active stream to capture screenshot"}},
                "screenshot: no active stream or window available"};
    const double quality = qualityFor(clientId);
    const std::size_t limit = clientId == "relay" ? PhoneSizedPacket::kRelayLimit : PhoneSizedPacket::kLanLimit;
    // The picture goes as base64 beside a few short members.
    const std::size_t budget = (limit - kPacketRoom) / 4 * 3;
    PixelBufferRef frame = picture->frame;
    while (frame->width > 0 && frame->height > 0) {
        for (double tried : std::array{quality, quality / 2, quality / 4}) {
            auto encoded = jpeg.encode(*frame, tried);
            if (!encoded) return {{{"error", "The screenshot could not be encoded"}}, "screenshot: encoding failed"};
            if (encoded->size() <= budget) return encodedPicture(*encoded, picture->source);
        }
        // Smaller until it fits: a picture the phone cannot read is none.
        if (frame->width < 2 || frame->height < 2) break;
        frame = halved(*frame);
    }
    return {{{"error", "The screenshot does not fit in one packet"}},
            "screenshot: no picture of the screen fits in one packet"};
}

}  // namespace bexil::stream
