/*
 * Wires a StreamSession by hand to real X capture, x264 and XTest input, and collects its replies
 * and LAN frames in plain vectors. One io_context runs the session's coroutines, in short bursts
 * of real time, while frames come in from the capture thread. The test starts a stream, changes
 * its quality, stops it, and has ffprobe decode everything that was sent.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <fstream>

#include "daemon/stream/StreamSession.hpp"
#include "platform/linux/TurboJpegEncoder.hpp"
#include "platform/linux/X264Compressor.hpp"
#include "platform/linux/XTestInputEventPoster.hpp"
#include "platform/linux/XcbScreenServer.hpp"
#include "support/ManualClock.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "support/XcbTestWindow.hpp"
#include "support/XvfbSuite.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"

namespace bexil::stream {
namespace {

using bexil::testing::XcbTestWindow;
using bexil::testing::XvfbSuite;

// Returns what the command prints on standard output. A pipe that cannot be opened and a command
// that prints nothing both give an empty string, and the exit status is dropped. Lines longer than
// the buffer are joined again by the appending.
std::string runTool(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    return output;
}

// The whole stream on a private X server: a Chromium-classed window of a
// known pattern, captured, encoded with x264 and sent as LAN video frames.
class StreamOnX11Test : public XvfbSuite {
protected:
    void SetUp() override {
        if (!display_) GTEST_SKIP() << whyNot_;
        window_ = std::make_unique<XcbTestWindow>(display_->name(), XcbTestWindow::chromiumPattern());
        auto server = std::make_shared<XcbScreenServer>(display_->name());
        capture_ = std::make_shared<ScreenCaptureService>(server, std::make_shared<TurboJpegEncoder>(),
                                                          std::make_shared<testing::RecordingSystemLog>());
        input_ = std::make_shared<RemoteInputController>(std::make_shared<XTestInputEventPoster>(display_->name()),
                                                         io_.get_executor());
        StreamSession::Dependencies deps;
        deps.capture = capture_;
        deps.screenServer = server;
        deps.input = input_;
        deps.makeEncoder = [this] { return std::make_shared<H264Encoder>(std::make_shared<X264Compressor>(), clock_); };
        deps.frameRoute = [this](bool isRelay) {
            // Each send is reported as finished at once, so this route never keeps a frame in
            // flight.
            return FrameRoute{.isRelay = isRelay, .lanBroadcast = [this](Bytes m, std::function<void(bool)> done) {
                                  frames_.push_back(std::move(m));
                                  done(true);
                              }};
        };
        // Launching is stubbed out, as the pattern window already exists when the stream starts.
        deps.openBrowserToUrl = [](std::string) -> boost::asio::awaitable<void> { co_return; };
        deps.openAppForStack = [](std::string) -> boost::asio::awaitable<void> { co_return; };
        deps.send = [this](WSPacket packet, std::string) { replies_.push_back(std::move(packet)); };
        deps.log = [](std::string) {};
        // Nothing here advances this clock, so it stands still while runFor() lets real time pass.
        deps.clock = clock_;
        deps.mainExecutor = io_.get_executor();
        session_ = std::make_unique<StreamSession>(std::move(deps));
    }
    void TearDown() override {
        // The stop needs io_ and the session both alive, so it runs before the reset. session_ is
        // null when SetUp skipped.
        if (session_) testing::runAwaitable(io_, session_->stopStreaming());
        session_.reset();
    }
    void runFor(std::chrono::milliseconds duration) {
        // Frames arrive from the capture thread, so the loop must not run dry.
        auto guard = boost::asio::make_work_guard(io_);
        // An io_context that has run out of work stays stopped, and run_for() would return at once
        // without this restart.
        io_.restart();
        io_.run_for(duration);
    }

    // Declared first and so destroyed last, after the objects that hold its executor.
    boost::asio::io_context io_;
    std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
    std::unique_ptr<XcbTestWindow> window_;
    std::shared_ptr<ScreenCaptureService> capture_;
    std::shared_ptr<RemoteInputController> input_;
    std::unique_ptr<StreamSession> session_;
    std::vector<Bytes> frames_;
    std::vector<WSPacket> replies_;
};

TEST_F(StreamOnX11Test, ALanStreamSendsDecodableH264WithParameterSetsOnKeyframes) {
    testing::runAwaitable(io_, session_->handleStreamStart(
                                   "lan-1", WSPacket(WSAction::streamStart,
                                                     WSPacket::Payload{{"stack", "web"}, {"ip", "192.168.1.20"}})));
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].value("window"), "Pattern");
    EXPECT_EQ(replies_[0].value("width"), "640");
    EXPECT_EQ(input_->windowId(), window_->id());

    runFor(std::chrono::milliseconds(1500));
    // At 30 frames a second, 1.5 s would bring about 45 frames; asking for ten leaves room for a
    // slow machine.
    ASSERT_GE(frames_.size(), 10u);
    std::size_t before = frames_.size();
    // A second start on the running stream, carrying only a quality, changes the encoding in
    // place. The index taken just before marks where frames after the request begin.
    testing::runAwaitable(io_, session_->handleStreamStart(
                                   "lan-1", WSPacket(WSAction::streamStart, WSPacket::Payload{{"quality", "low"}})));
    runFor(std::chrono::milliseconds(500));
    ASSERT_GT(frames_.size(), before + 2);
    // The frame in flight at the request was encoded before it; the next one
    // is a keyframe well before the 90-frame interval would bring one.
    EXPECT_TRUE(frames_[before][4] == 1 || frames_[before + 1][4] == 1)
        << "a quality change makes the next frame a keyframe";

    testing::runAwaitable(io_, session_->stopStreaming());
    // Gives frames already queued at the stop time to arrive before the baseline is taken.
    runFor(std::chrono::milliseconds(100));
    std::size_t atStop = frames_.size();
    runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(frames_.size(), atStop);

    testing::TempFolder folder;
    auto path = folder.path() / "stream.h264";
    std::ofstream out(path, std::ios::binary);
    for (const auto& frame : frames_) {
        // Four tag bytes, one keyframe flag, a four-byte start code and one NAL header byte make
        // ten, so the reads below stay within the frame.
        ASSERT_GE(frame.size(), 10u);
        ASSERT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x48, 0x32, 0x36, 0x34}));
        if (frame[4] == 1) {
            // SPS (type 7) first, then PPS (type 8).
            EXPECT_EQ(Bytes(frame.begin() + 5, frame.begin() + 9), (Bytes{0, 0, 0, 1}));
            // The low five bits of the header byte hold the NAL type; 0x67, for example, gives 7.
            EXPECT_EQ(frame[9] & 0x1f, 7);
        }
        // Dropping the tag and the flag leaves a bare Annex-B stream that ffprobe can read.
        out.write(reinterpret_cast<const char*>(frame.data() + 5), std::streamsize(frame.size() - 5));
    }
    // Closing flushes the file before another process reads it.
    out.close();
    // Skips only the decoding part; the checks above have already run.
    if (runTool("command -v ffprobe").empty()) GTEST_SKIP() << "ffprobe is not installed";
    auto probe = runTool(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
        path.string() + "'");
    EXPECT_NE(probe.find("width=640"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=360"), std::string::npos) << probe;
    EXPECT_NE(probe.find("r_frame_rate=30/1"), std::string::npos) << probe;
    // The count is of frames actually decoded, so it matches only if each one sent, before and
    // after the quality change, can be decoded.
    EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(frames_.size())), std::string::npos) << probe;
}

}  // namespace
}  // namespace bexil::stream
