#include "daemon/stream/ScreenshotMaker.hpp"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <boost/asio/io_context.hpp>

#include "daemon/core/PhoneSizedPacket.hpp"
#include "platform/linux/TurboJpegEncoder.hpp"
#include "platform/linux/XcbScreenServer.hpp"
#include "shared/util/Base64.hpp"
#include <array>
#include <thread>
#include <vector>

#include "support/RunAwaitable.hpp"
#include "support/XcbTestWindow.hpp"
#include "support/XvfbDisplay.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"
#include "support/Eventually.hpp"

namespace bexil::stream {
namespace {

using bexil::testing::runAwaitable;

std::pair<int, int> jpegSize(const WSPacket::Payload& payload) {
    auto jpeg = base64Decode(payload.at("data"));
    if (!jpeg) return {0, 0};
    EXPECT_EQ(payload.at("size"), std::to_string(jpeg->size() / 1024));
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colourspace);
    tjDestroy(decoder);
    return {width, height};
}

// The capture service and screenshot maker of a daemon on `display`.
struct OnDisplay {
    explicit OnDisplay(const std::string& display)
        : server(std::make_shared<XcbScreenServer>(display)),
          jpeg(std::make_shared<TurboJpegEncoder>()),
          capture(std::make_shared<ScreenCaptureService>(server, jpeg,
                                                         std::make_shared<bexil::testing::RecordingSystemLog>())),
          maker(capture, server, jpeg) {}
    std::shared_ptr<XcbScreenServer> server;
    std::shared_ptr<TurboJpegEncoder> jpeg;
    std::shared_ptr<ScreenCaptureService> capture;
    ScreenshotMaker maker;
};

// The display's stream, the selected window and nothing at all, in turn.
TEST(ScreenshotMakerOnX, TakesTheStreamsFrameThenTheSelectedWindowThenReportsTheError) {
    std::string whyNot;
    auto display = bexil::testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    bexil::testing::XcbTestWindow window(display->name(), {.width = 300, .height = 200, .className = "Terminal"});
    boost::asio::io_context io;
    OnDisplay on(display->name());
    auto& capture = on.capture;
    auto& maker = on.maker;

    auto none = maker.take("relay");
    EXPECT_EQ(none.payload, (WSPacket::Payload{{"error", "No active stream to capture screenshot"}}));
    EXPECT_EQ(none.logLine, "screenshot: no active stream or window available");

    runAwaitable(io, capture->checkPermission());
    runAwaitable(io, capture->startDisplayCapture(10, 1.0));
    testing::eventually([&] { return capture->lastPixelBuffer() != nullptr; },
                        bexil::testing::scaled(std::chrono::seconds(5)));
    auto fromStream = maker.take("relay");
    EXPECT_EQ(jpegSize(fromStream.payload), (std::pair{1280, 720}));
    EXPECT_TRUE(fromStream.logLine.ends_with("KB JPEG from stream")) << fromStream.logLine;

    auto found = runAwaitable(io, capture->findWindowForStack("backend"));
    ASSERT_TRUE(found);
    runAwaitable(io, capture->stopCapture());
    EXPECT_EQ(maker.take("lan-1").payload.count("error"), 1u) << "after a stop";
    // A start that failed leaves its window selected; a gone window has no image.
    auto selected = *found;
    selected.windowId = 0x7fffff;
    EXPECT_ANY_THROW(runAwaitable(io, capture->startCapture(selected, 10, false, 1.0)));
    EXPECT_TRUE(capture->selectedWindow());
    EXPECT_EQ(maker.take("lan-1").payload.count("error"), 1u);
}

// A picture of noise too large for a packet at any quality is sent
// whole at a smaller size, within the limit of the road it takes.
TEST(ScreenshotMakerTest, APictureTooLargeForItsPacketIsSentWholeAtASmallerSize) {
    auto noise = PixelBuffer::makeForOverwrite(3840, 2160);
    std::uint32_t state = 2463534242u;
    for (auto& byte : noise->bgra) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    TurboJpegEncoder jpeg;
    struct Case {
        std::string client;
        std::size_t limit;
    };
    for (const auto& [client, limit] :
         {Case{"lan-1", PhoneSizedPacket::kLanLimit}, Case{"relay", PhoneSizedPacket::kRelayLimit}}) {
        auto answer = ScreenshotMaker::answer(ScreenshotMaker::Picture{noise, "stream"}, jpeg, client);
        ASSERT_EQ(answer.payload.count("data"), 1u) << client << ": " << answer.logLine;
        EXPECT_LE(WSPacket(WSAction::screenshotResult, answer.payload).encode().size(), limit) << client;
        auto [width, height] = jpegSize(answer.payload);
        EXPECT_GT(width, 0) << client;
        EXPECT_LT(width, 3840) << client;
        EXPECT_EQ(width * 9, height * 16) << client << ": the shape is kept";
    }
}

// Red, green and blue of the decoded JPEG's pixel at (x, y).
std::array<int, 3> jpegPixel(const WSPacket::Payload& payload, int x, int y) {
    auto jpeg = base64Decode(payload.at("data"));
    if (!jpeg) return {};
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colourspace);
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    int failed = tjDecompress2(decoder, jpeg->data(), jpeg->size(), rgb.data(), width, 0, height, TJPF_RGB, 0);
    tjDestroy(decoder);
    if (failed || x >= width || y >= height) return {};
    const unsigned char* pixel = rgb.data() + (std::size_t(y) * width + x) * 3;
    return {pixel[0], pixel[1], pixel[2]};
}

TEST(ScreenshotMakerOnX, AScreenshotOfACoveredWindowShowsTheWindowsOwnPixels) {
    std::string whyNot;
    auto display = bexil::testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    bexil::testing::XcbTestWindow window(display->name(),
                                         {.x = 100, .y = 100, .width = 400, .height = 300, .className = "Terminal"});
    // Its green quadrant lies over the window's red one at (150, 30).
    bexil::testing::XcbTestWindow cover(display->name(),
                                        {.x = 100, .y = 100, .width = 200, .height = 150, .title = "Cover"});
    boost::asio::io_context io;
    OnDisplay on(display->name());
    auto& capture = on.capture;
    auto& maker = on.maker;
    auto found = runAwaitable(io, capture->findWindowForStack("backend"));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->windowId, window.id());
    runAwaitable(io, capture->startCapture(*found, 30, false, 1.0));
    auto red = [](const std::array<int, 3>& rgb) { return rgb[0] > 200 && rgb[1] < 60 && rgb[2] < 60; };
    bool shown = testing::eventually(
        [&] {
            auto shot = maker.take("lan-1");
            return shot.payload.count("data") && red(jpegPixel(shot.payload, 150, 30));
        },
        bexil::testing::scaled(std::chrono::seconds(10)));
    runAwaitable(io, capture->stopCapture());
    EXPECT_TRUE(shown) << "no screenshot showed the window's own pixels under the cover";
}

}  // namespace
}  // namespace bexil::stream
