#include "daemon/stream/ScreenCaptureService.hpp"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "platform/linux/TurboJpegEncoder.hpp"
#include "platform/linux/XcbScreenServer.hpp"
#include "support/RunAwaitable.hpp"
#include "support/XcbTestWindow.hpp"
#include "support/XvfbDisplay.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"
#include "support/Eventually.hpp"

namespace bexil::stream {
namespace {

using bexil::testing::RecordingSystemLog;
using bexil::testing::runAwaitable;

// A window server whose answers the test sets.
class ScriptedScreenServer final : public ScreenServer {
public:
    struct Stream final : CaptureStream {
        explicit Stream(ScriptedScreenServer& owner) : owner(owner) {}
        void start(FrameHandler handler) override {
            if (owner.startFailure) throw *owner.startFailure;
            owner.started.push_back(configuration);
            handler(PixelBuffer::make(configuration.width, configuration.height));
        }
        void stop() override { ++owner.stops; }
        ScriptedScreenServer& owner;
        CaptureConfiguration configuration;
    };

    bool preflightAccess() override { return access; }
    ShareableContent shareableContent() override {
        ++queries;
        if (failure) throw *failure;
        return content;
    }
    std::unique_ptr<CaptureStream> makeStream(const CaptureConfiguration& configuration) override {
        auto stream = std::make_unique<Stream>(*this);
        stream->configuration = configuration;
        return stream;
    }
    PixelBufferRef windowImage(std::uint32_t) override { return nullptr; }

    bool access = true;
    ShareableContent content;
    std::optional<ScreenContentError> failure;
    std::optional<ScreenContentError> startFailure;
    int queries = 0;
    int stops = 0;
    std::vector<CaptureConfiguration> started;
};

ScreenWindow window(std::uint32_t id, std::string app, double width, double height, std::string title = "W") {
    return {id, std::move(title), ScreenApplication{std::move(app), int(id) + 1000}, {0, 0, width, height}};
}

class ScreenCaptureServiceTest : public ::testing::Test {
protected:
    std::optional<ScreenWindow> findForStack(const std::string& stack) {
        return runAwaitable(io_, service_->findWindowForStack(stack));
    }

    boost::asio::io_context io_;
    std::shared_ptr<ScriptedScreenServer> server_ = std::make_shared<ScriptedScreenServer>();
    std::shared_ptr<RecordingSystemLog> log_ = std::make_shared<RecordingSystemLog>();
    std::shared_ptr<ScreenCaptureService> service_ =
        std::make_shared<ScreenCaptureService>(server_, std::make_shared<TurboJpegEncoder>(), log_);
};

TEST_F(ScreenCaptureServiceTest, KeepsTitledWindowsLargerThanOneHundredPointsOnEachSide) {
    server_->content.windows = {window(1, "A", 101, 101), window(2, "A", 100, 500), window(3, "A", 500, 100),
                                window(4, "A", 500, 500, ""), window(5, "A", 300, 300)};
    server_->content.windows[4].title.reset();
    server_->content.windows.push_back(window(6, "A", 640, 480));
    runAwaitable(io_, service_->checkPermission());
    ASSERT_TRUE(service_->hasPermission());
    std::vector<std::uint32_t> ids;
    for (auto& w : service_->availableWindows()) ids.push_back(w.windowId);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 6}));
    EXPECT_TRUE(log_->contains("Permission granted, 2 windows available"));
}

TEST_F(ScreenCaptureServiceTest, PicksTheStacksFirstApplicationWithAWindowAndItsLargestWindow) {
    server_->content.windows = {window(1, "Safari", 2000, 1200), window(2, "Google Chrome", 800, 600),
                                window(3, "Google Chrome", 600, 800), window(4, "Simulator", 400, 800),
                                window(5, "Terminal", 900, 900)};
    struct Case {
        std::string stack;
        std::optional<std::uint32_t> expected;
    } cases[] = {{"web", 2}, {"mobile", 4}, {"backend", 5}, {"fullstack", 2}, {"", 2}, {"Web", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stack);
        auto found = findForStack(c.stack);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->windowId, *c.expected);
        }
    }
    EXPECT_TRUE(log_->contains("Found window 'W' from Google Chrome"));

    server_->content.windows = {window(9, "Xcode", 800, 800)};
    EXPECT_FALSE(findForStack("mobile"));
    EXPECT_TRUE(log_->contains("No matching window found for stack: mobile"));
}

TEST_F(ScreenCaptureServiceTest, PicksTheNarrowestOrWidestWindowOfAnApplicationOverFiftyPoints) {
    server_->content.windows = {window(1, "Google Chrome", 400, 800), window(2, "Google Chrome", 390, 800),
                                window(3, "Google Chrome", 1200, 800), window(4, "Google Chrome", 1200, 700)};
    EXPECT_EQ(runAwaitable(io_, service_->findWindowForApp("Google Chrome", true))->windowId, 2u);
    EXPECT_EQ(runAwaitable(io_, service_->findWindowForApp("Google Chrome", false))->windowId, 3u);
    EXPECT_FALSE(runAwaitable(io_, service_->findWindowForApp("Safari", false)));
}

TEST_F(ScreenCaptureServiceTest, ADeclinedQueryIsNeverRepeatedAndTheLastListStays) {
    server_->content.windows = {window(1, "Terminal", 800, 600)};
    runAwaitable(io_, service_->checkPermission());
    server_->failure = ScreenContentError(ScreenCaptureService::kUserDeclinedCode, "declined");
    runAwaitable(io_, service_->refreshWindows());
    EXPECT_TRUE(log_->contains("Failed to refresh windows: declined"));
    EXPECT_FALSE(service_->hasPermission());
    EXPECT_TRUE(service_->permissionDeclined());
    int queries = server_->queries;
    auto found = findForStack("backend");
    EXPECT_EQ(server_->queries, queries);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->windowId, 1u);
}

TEST_F(ScreenCaptureServiceTest, APermissionCheckLogsFailuresAndAskedAgainUnlessDeclined) {
    server_->access = false;
    runAwaitable(io_, service_->checkPermission());
    EXPECT_TRUE(
        log_->contains("Screen recording unavailable — the X display cannot be read (check DISPLAY and the X server)"));
    EXPECT_EQ(server_->queries, 0);
    server_->access = true;
    server_->failure = ScreenContentError(-3801, "no");
    runAwaitable(io_, service_->checkPermission());
    EXPECT_TRUE(log_->contains("SCShareableContent failed (code -3801): no"));
    EXPECT_TRUE(log_->contains("The display refused capture — will not retry until the program restarts"));
    runAwaitable(io_, service_->checkPermission());
    EXPECT_EQ(server_->queries, 1);
}

TEST_F(ScreenCaptureServiceTest, ConfiguresASimulatorWindowCroppedAndWithoutCursor) {
    auto simulator = window(7, "Simulator", 1000, 800);
    auto configuration = ScreenCaptureService::windowConfiguration(simulator, 30, true, 0.85);
    EXPECT_EQ(configuration.width, 850);
    EXPECT_EQ(configuration.height, 635);
    EXPECT_EQ(configuration.sourceRect, (ScreenRect{0, 52, 1000, 748}));
    EXPECT_FALSE(configuration.showsCursor);
    auto plain = ScreenCaptureService::windowConfiguration(simulator, 15, false, 1.0);
    EXPECT_EQ(plain.height, 800);
    EXPECT_FALSE(plain.sourceRect);
    EXPECT_TRUE(plain.showsCursor);
}

TEST_F(ScreenCaptureServiceTest, ADisplayCaptureWithoutContentOrDisplayFailsWithItsCode) {
    server_->failure = ScreenContentError(-1, "gone");
    try {
        runAwaitable(io_, service_->startDisplayCapture(30, 1.0));
        FAIL();
    } catch (const ScreenCaptureError& error) {
        EXPECT_EQ(error.code(), 1);
        EXPECT_STREQ(error.what(), "Cannot access screen content");
    }
    server_->failure.reset();
    runAwaitable(io_, service_->checkPermission());
    try {
        runAwaitable(io_, service_->startDisplayCapture(30, 1.0));
        FAIL();
    } catch (const ScreenCaptureError& error) {
        EXPECT_EQ(error.code(), 2);
        EXPECT_STREQ(error.what(), "No display found");
    }
}

TEST_F(ScreenCaptureServiceTest, AFailedStartKeepsTheSelectedWindowAndTheCaptureState) {
    server_->startFailure = ScreenContentError(-1, "cannot");
    EXPECT_THROW(runAwaitable(io_, service_->startCapture(window(3, "Terminal", 500, 500), 30, false, 1.0)),
                 ScreenContentError);
    EXPECT_FALSE(service_->isCapturing());
    ASSERT_TRUE(service_->selectedWindow());
    EXPECT_EQ(service_->selectedWindow()->windowId, 3u);
}

TEST_F(ScreenCaptureServiceTest, AStartWhileCapturingStopsTheOldStreamAndStopClearsTheFrameState) {
    int changes = 0;
    auto subscription = service_->subscribe([&] { ++changes; });
    int frames = 0;
    service_->setOnPixelBuffer([&](PixelBufferRef) { ++frames; });
    runAwaitable(io_, service_->startCapture(window(3, "Terminal", 500, 400), 30, false, 1.0));
    runAwaitable(io_, service_->startCapture(window(4, "Terminal", 600, 400), 30, false, 0.5));
    EXPECT_EQ(server_->stops, 1);
    EXPECT_EQ(frames, 2);
    EXPECT_TRUE(service_->isCapturing());
    ASSERT_NE(service_->lastPixelBuffer(), nullptr);
    EXPECT_EQ(service_->lastPixelBuffer()->width, 300);
    EXPECT_TRUE(service_->screenshotJPEG(0.7));
    EXPECT_GT(changes, 0);

    runAwaitable(io_, service_->stopCapture());
    EXPECT_FALSE(service_->isCapturing());
    EXPECT_FALSE(service_->selectedWindow());
    EXPECT_EQ(service_->lastPixelBuffer(), nullptr);
    EXPECT_FALSE(service_->screenshotJPEG(0.7));
    runAwaitable(io_, service_->stopCapture());
}

// The service against a real X server: the window of a stack is found,
// captured, and its latest frame turns into a JPEG of the capture's size.
TEST(ScreenCaptureServiceOnX, CapturesTheStacksWindowAndEncodesItsLatestFrame) {
    std::string whyNot;
    auto display = bexil::testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    bexil::testing::XcbTestWindow browser(display->name(), {.width = 640, .height = 360, .className = "Google Chrome"});
    boost::asio::io_context io;
    auto service = std::make_shared<ScreenCaptureService>(std::make_shared<XcbScreenServer>(display->name()),
                                                          std::make_shared<TurboJpegEncoder>(),
                                                          std::make_shared<RecordingSystemLog>());
    auto found = runAwaitable(io, service->findWindowForStack("web"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->windowId, browser.id());

    std::atomic<int> frames{0};
    service->setOnPixelBuffer([&](PixelBufferRef) { ++frames; });
    runAwaitable(io, service->startCapture(*found, 15, false, 0.5));
    auto deadline = std::chrono::steady_clock::now() + bexil::testing::scaled(std::chrono::seconds(5));
    while (frames < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(frames, 2);
    auto jpeg = service->screenshotJPEG(0.5);
    runAwaitable(io, service->stopCapture());
    ASSERT_TRUE(jpeg);

    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    ASSERT_EQ(tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colourspace), 0);
    tjDestroy(decoder);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 180);
}

}  // namespace
}  // namespace bexil::stream
