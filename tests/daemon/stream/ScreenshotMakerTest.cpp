#include "daemon/stream/ScreenshotMaker.hpp"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <boost/asio/io_context.hpp>

#include "platform/linux/TurboJpegEncoder.hpp"
#include "platform/linux/XcbScreenServer.hpp"
#include "shared/util/Base64.hpp"
#include <thread>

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

// The display's stream, the selected window and nothing at all, in turn.
TEST(ScreenshotMakerOnX, TakesTheStreamsFrameThenTheSelectedWindowThenReportsTheError) {
    std::string whyNot;
    auto display = bexil::testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    bexil::testing::XcbTestWindow window(display->name(), {.width = 300, .height = 200, .className = "Terminal"});
    boost::asio::io_context io;
    auto server = std::make_shared<XcbScreenServer>(display->name());
    auto jpeg = std::make_shared<TurboJpegEncoder>();
    auto capture =
        std::make_shared<ScreenCaptureService>(server, jpeg, std::make_shared<bexil::testing::RecordingSystemLog>());
    ScreenshotMaker maker(capture, server, jpeg);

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

}  // namespace
}  // namespace bexil::stream
