#include "daemon/stream/ScreenshotMaker.hpp"

#include "shared/util/Base64.hpp"

namespace bexil::stream {

namespace {
ScreenshotMaker::Result picture(const Bytes& jpeg, const char* source) {
    std::string kilobytes = std::to_string(jpeg.size() / 1024);
    return {{{"data", base64Encode(ByteView(jpeg))}, {"size", kilobytes}},
            "screenshot: captured " + kilobytes + "KB JPEG from " + source};
}
}  // namespace

ScreenshotMaker::ScreenshotMaker(std::shared_ptr<ScreenCaptureService> capture, std::shared_ptr<ScreenServer> server,
                                 std::shared_ptr<JpegEncoder> jpeg)
    : capture_(std::move(capture)), server_(std::move(server)), jpeg_(std::move(jpeg)) {}

ScreenshotMaker::Result ScreenshotMaker::take(const std::string& clientId) {
    double quality = qualityFor(clientId);
    if (capture_->isCapturing()) {
        if (auto jpeg = capture_->screenshotJPEG(quality)) return picture(*jpeg, "stream");
    }
    if (const auto& window = capture_->selectedWindow()) {
        if (auto image = server_->windowImage(window->windowId)) {
            if (auto jpeg = jpeg_->encode(*image, quality)) return picture(*jpeg, "window");
        }
    }
    return {{{"error", "No active stream to capture screenshot"}}, "screenshot: no active stream or window available"};
}

}  // namespace bexil::stream
