#include "daemon/stream/StreamSession.hpp"
#include "daemon/stream/VideoFrame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shared/crypto/E2ECrypto.hpp"
#include "platform/linux/TurboJpegEncoder.hpp"
#include "support/ManualClock.hpp"
#include "support/RunAwaitable.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"

namespace bexil::stream {
namespace {

using bexil::testing::ManualClock;
using bexil::testing::runAwaitable;

// A window server whose streams hand out frames when the test pushes them.
class ScriptedScreenServer final : public ScreenServer {
public:
    struct Stream final : CaptureStream {
        Stream(ScriptedScreenServer& owner, CaptureConfiguration configuration)
            : owner(owner), configuration(configuration) {}
        void start(FrameHandler handler) override {
            if (owner.startFailure) throw *owner.startFailure;
            owner.started.push_back(configuration);
            owner.handler = std::move(handler);
        }
        void stop() override { owner.handler = nullptr; }
        ScriptedScreenServer& owner;
        CaptureConfiguration configuration;
    };

    bool preflightAccess() override { return true; }
    ShareableContent shareableContent() override { return content; }
    std::unique_ptr<CaptureStream> makeStream(const CaptureConfiguration& configuration) override {
        return std::make_unique<Stream>(*this, configuration);
    }
    PixelBufferRef windowImage(std::uint32_t) override { return nullptr; }
    void push() {
        if (handler) handler(PixelBuffer::make(16, 16));
    }

    ShareableContent content;
    std::optional<ScreenContentError> startFailure;
    std::vector<CaptureConfiguration> started;
    CaptureStream::FrameHandler handler;
};

// One sample per frame, a keyframe when asked for one; records its rates.
class RecordingCompressor final : public VideoCompressor {
public:
    struct Session final : VideoCompressionSession {
        explicit Session(RecordingCompressor& owner) : owner(owner) {}
        void encode(const PixelBuffer&, std::int64_t, bool forceKeyFrame, const Output& output) override {
            static const std::uint8_t data[] = {0, 0, 0, 2, 0x65, 0x88};
            output({forceKeyFrame, ByteView(sps), ByteView(pps), ByteView(data)});
        }
        void setRateLimits(std::int64_t average, std::int64_t) override { owner.rates.push_back(average); }
        void completeFrames(const Output&) override {}
        RecordingCompressor& owner;
        Bytes sps{0x67, 1}, pps{0x68, 2};
    };
    std::unique_ptr<VideoCompressionSession> makeSession(const CompressionSettings& settings) override {
        this->settings.push_back(settings);
        return std::make_unique<Session>(*this);
    }
    std::vector<CompressionSettings> settings;
    std::vector<std::int64_t> rates;
};

class NoPoster final : public InputEventPoster {
public:
    std::optional<ScreenRect> windowBounds(std::uint32_t) override { return std::nullopt; }
    void raiseWindow(std::int32_t, std::uint32_t) override {}
    void postMouse(MouseEventType, ScreenPoint, std::optional<std::int64_t>) override {}
    void postScrollWheel(std::int32_t, std::int32_t) override {}
    void postKey(bool, std::uint16_t, std::uint64_t) override { ++keys; }
    void postUnicodeKey(bool, const std::string&) override { ++keys; }
    std::atomic<int> keys{0};
};

struct Sent {
    WSPacket packet;
    std::string clientId;
};

class StreamSessionTest : public ::testing::Test {
protected:
    StreamSessionTest() {
        server_->content.displays = {{1, 1280, 720}};
        StreamSession::Dependencies deps;
        deps.capture = capture_;
        deps.screenServer = server_;
        deps.input = input_;
        deps.makeEncoder = [this] { return std::make_shared<H264Encoder>(compressor_, clock_); };
        deps.frameRoute = [this](bool isRelay) {
            FrameRoute route;
            route.isRelay = isRelay;
            // Seals as the daemon's relay path does.
            route.relaySend = [this](Bytes body, std::function<void(bool)> done) {
                auto sealed = relaySession_->encrypt(body);
                if (!sealed) return done(false);
                relayFrames_.push_back(makeVideoFrameMessage(*sealed));
                pendingRelay_.push_back(std::move(done));
            };
            route.lanBroadcast = [this](Bytes message, std::function<void(bool)> done) {
                lanFrames_.push_back(std::move(message));
                done(true);
            };
            return route;
        };
        deps.openBrowserToUrl = [this](std::string url) -> boost::asio::awaitable<void> {
            opened_.push_back("url " + url);
            co_return;
        };
        deps.openAppForStack = [this](std::string stack) -> boost::asio::awaitable<void> {
            opened_.push_back("app " + stack);
            co_return;
        };
        deps.send = [this](WSPacket packet, std::string clientId) { sent_.push_back({std::move(packet), clientId}); };
        deps.log = [this](std::string line) { log_.push_back(std::move(line)); };
        deps.clock = clock_;
        deps.mainExecutor = io_.get_executor();
        session_ = std::make_unique<StreamSession>(std::move(deps));
    }

    void addWindow(std::uint32_t id, std::string app, double width, double height, std::string title = "Page") {
        server_->content.windows.push_back(
            {id, std::move(title), ScreenApplication{std::move(app), int(id) + 100}, {10, 20, width, height}});
    }
    // Starts a request and runs it to its end, moving virtual time along.
    void start(std::string clientId, WSPacket::Payload payload) {
        bool done = false;
        boost::asio::co_spawn(io_, session_->handleStreamStart(clientId, WSPacket(WSAction::streamStart, payload)),
                              [&](std::exception_ptr) { done = true; });
        for (int i = 0; i < 200 && !done; ++i) {
            io_.restart();
            io_.poll();
            if (!done) clock_->advance(std::chrono::milliseconds(500), &io_);
        }
        ASSERT_TRUE(done);
    }
    bool logged(const std::string& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }
    void drain() {
        io_.restart();
        io_.poll();
    }

    boost::asio::io_context io_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<ScriptedScreenServer> server_ = std::make_shared<ScriptedScreenServer>();
    std::shared_ptr<RecordingCompressor> compressor_ = std::make_shared<RecordingCompressor>();
    std::shared_ptr<ScreenCaptureService> capture_ = std::make_shared<ScreenCaptureService>(
        server_, std::make_shared<TurboJpegEncoder>(), std::make_shared<testing::RecordingSystemLog>());
    // Input pauses hold the queue while `holdInput_` is set.
    void pauseInput() {
        std::unique_lock lock(inputMutex_);
        inputHeld_ = true;
        inputChanged_.notify_all();
        inputChanged_.wait(lock, [this] { return !holdInput_; });
    }
    void releaseInput() {
        {
            std::lock_guard lock(inputMutex_);
            holdInput_ = false;
        }
        inputChanged_.notify_all();
    }
    std::mutex inputMutex_;
    std::condition_variable inputChanged_;
    bool holdInput_ = false;
    bool inputHeld_ = false;
    std::shared_ptr<NoPoster> poster_ = std::make_shared<NoPoster>();
    std::shared_ptr<RemoteInputController> input_ =
        std::make_shared<RemoteInputController>(poster_, io_.get_executor(), [this](auto) { pauseInput(); });
    std::shared_ptr<E2ECrypto> relaySession_ = std::make_shared<E2ECrypto>();
    std::vector<Bytes> lanFrames_, relayFrames_;
    std::vector<std::function<void(bool)>> pendingRelay_;
    std::vector<std::string> opened_, log_;
    std::vector<Sent> sent_;
    std::unique_ptr<StreamSession> session_;
};

TEST_F(StreamSessionTest, ThePresetFollowsWhereThePhoneIs) {
    struct Case {
        WSPacket::Payload payload;
        bool isRelay;
        StreamPreset preset;
    };
    for (const auto& c : std::vector<Case>{{{{"ip", "192.168.1.20"}}, false, kLanPreset},
                                           {{{"ip", "100.101.5.7"}}, false, kRelayPreset},
                                           {{{"ip", ""}}, false, kRelayPreset},
                                           {{}, false, kRelayPreset},
                                           {{{"ip", "192.168.1.20"}}, true, kRelayPreset}}) {
        EXPECT_EQ(StreamSession::presetFor(WSPacket(WSAction::streamStart, c.payload), c.isRelay), c.preset);
    }
}

TEST_F(StreamSessionTest, AWindowStreamSizesTheEncoderAimsInputAndAnswersWithThePointSize) {
    addWindow(5, "Safari", 2000, 1200, "Big");
    addWindow(6, "Google Chrome", 1512, 982, "Docs");
    start("lan-1", {{"stack", "web"}, {"ip", "100.64.0.2"}});

    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].clientId, "lan-1");
    EXPECT_EQ(sent_[0].packet.action(), WSAction::streamStart);
    EXPECT_EQ(*sent_[0].packet.payload(),
              (WSPacket::Payload{{"window", "Docs"}, {"width", "1512"}, {"height", "982"}, {"codec", "h264"}}));
    ASSERT_EQ(compressor_->settings.size(), 1u);
    // 1285 x 834 at 0.85, even for 4:2:0.
    EXPECT_EQ(compressor_->settings[0].width, 1284);
    EXPECT_EQ(compressor_->settings[0].height, 834);
    EXPECT_EQ(compressor_->settings[0].framesPerSecond, 24);
    EXPECT_TRUE(logged("streamStart: LAN (24fps, 1285x834, 3000kbps)"));
    EXPECT_TRUE(logged("streamStart: found window 'Docs' from Google Chrome"));
    EXPECT_EQ(input_->windowId(), 6u);
    EXPECT_EQ(input_->ownerPid(), 106);
    EXPECT_TRUE(session_->watchdogRunning());

    // Frames go out on the LAN route in the video frame layout.
    server_->push();
    drain();
    server_->push();
    drain();
    ASSERT_EQ(lanFrames_.size(), 2u);
    EXPECT_EQ(lanFrames_[0],
              (Bytes{0x48, 0x32, 0x36, 0x34, 1, 0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 0x88}));
    EXPECT_EQ(lanFrames_[1][4], 0);

    // A quality change only forces a keyframe.
    start("lan-1", {{"quality", "high"}, {"stack", "web"}});
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(logged("streamStart: quality change — forced keyframe"));
    server_->push();
    drain();
    EXPECT_EQ(lanFrames_.back()[4], 1);

    runAwaitable(io_, session_->stopStreaming());
    EXPECT_EQ(log_.back(), "Stream stopped");
    EXPECT_FALSE(session_->h264Encoder());
    EXPECT_FALSE(session_->watchdogRunning());
    server_->push();
    drain();
    EXPECT_EQ(lanFrames_.size(), 3u);
}

TEST_F(StreamSessionTest, AMobileStackWithoutAWindowOpensTheAppAndSearchesFourTimes) {
    start("relay", {{"stack", "mobile"}});
    EXPECT_EQ(opened_, (std::vector<std::string>{"app mobile"}));
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_TRUE(logged("streamStart: waiting for simulator window (attempt " + std::to_string(attempt) + "/4)..."));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].packet.action(), WSAction::error);
    EXPECT_EQ(sent_[0].packet.value("message"), "No window found for stack: mobile. Could not open app automatically.");
    EXPECT_FALSE(session_->h264Encoder());

    // The URL of a fullstack project is opened before the search and again
    // before the timed one; a backend stack ignores it.
    start("lan-1", {{"stack", "fullstack"}, {"streamUrl", "http://localhost:3000"}});
    start("lan-1", {{"stack", "backend"}, {"streamUrl", "http://localhost:3000"}});
    EXPECT_EQ(opened_, (std::vector<std::string>{"app mobile", "url http://localhost:3000", "url http://localhost:3000",
                                                 "app backend"}));
}

TEST_F(StreamSessionTest, AFullDisplayStreamAnswersWithTheScreenSize) {
    start("relay", {{"workspaceType", "openclaw"}});
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(*sent_[0].packet.payload(), (WSPacket::Payload{{"window", "Full Desktop"},
                                                             {"width", "1280"},
                                                             {"height", "720"},
                                                             {"codec", "h264"},
                                                             {"fullscreen", "true"}}));
    EXPECT_TRUE(logged("streamStart: OpenClaw full-display (24fps, 1088x612, 3000kbps)"));
    EXPECT_EQ(input_->windowId(), 0u);
}

TEST_F(StreamSessionTest, StoppingTheStreamDropsTheTypingThatWaits) {
    start("lan-1", {{"workspaceType", "openclaw"}});
    {
        std::lock_guard lock(inputMutex_);
        holdInput_ = true;
    }
    input_->typeText(std::string(500, 'a'));
    input_->typeText(std::string(500, 'b'));
    {
        std::unique_lock lock(inputMutex_);
        inputChanged_.wait(lock, [this] { return inputHeld_; });
    }
    runAwaitable(io_, session_->stopStreaming());
    releaseInput();
    input_->waitUntilIdle();
    EXPECT_EQ(poster_->keys.load(), 0);
}

TEST_F(StreamSessionTest, ACaptureFailureRepliesAndLeavesTheEncoderForTheWatchdog) {
    addWindow(6, "Google Chrome", 800, 600);
    server_->startFailure = ScreenContentError(-3802, "The window went away");
    start("lan-1", {});
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].packet.value("message"), "Stream failed: The window went away");
    EXPECT_TRUE(logged("streamStart: FAILED — The window went away"));
    ASSERT_TRUE(session_->h264Encoder());

    // Exactly 120 s without a packet is not yet too long; the next tick is.
    clock_->advance(std::chrono::seconds(120), &io_);
    drain();
    EXPECT_TRUE(session_->h264Encoder());
    clock_->advance(std::chrono::seconds(10), &io_);
    drain();
    EXPECT_FALSE(session_->h264Encoder());
    EXPECT_TRUE(logged("No client activity for 120s — stopping stream"));
    EXPECT_EQ(log_.back(), "Stream stopped");
}

TEST_F(StreamSessionTest, ActivityKeepsTheStreamAlive) {
    addWindow(6, "Google Chrome", 800, 600);
    start("lan-1", {});
    for (int i = 0; i < 30; ++i) {
        clock_->advance(std::chrono::seconds(10), &io_);
        session_->noteClientActivity();
    }
    drain();
    EXPECT_TRUE(session_->h264Encoder());
}

TEST_F(StreamSessionTest, TwoStartsRunOneAfterTheOther) {
    addWindow(6, "Google Chrome", 800, 600);
    bool firstDone = false, secondDone = false;
    // The first waits 1.5 s after opening its URL; the second must not
    // overtake it.
    boost::asio::co_spawn(io_,
                          session_->handleStreamStart(
                              "lan-1", WSPacket(WSAction::streamStart, WSPacket::Payload{{"streamUrl", "http://a"}})),
                          [&](std::exception_ptr) { firstDone = true; });
    boost::asio::co_spawn(io_, session_->handleStreamStart("lan-2", WSPacket(WSAction::streamStart)),
                          [&](std::exception_ptr) { secondDone = true; });
    drain();
    EXPECT_FALSE(firstDone);
    EXPECT_FALSE(secondDone);
    EXPECT_TRUE(sent_.empty());
    clock_->advance(std::chrono::seconds(2), &io_);
    drain();
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(secondDone);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0].clientId, "lan-1");
    EXPECT_EQ(sent_[1].clientId, "lan-2");
}

TEST_F(StreamSessionTest, RelayFramesWaitForTheKeyAndASlowRelayStepsTheBitRateDown) {
    addWindow(6, "Google Chrome", 800, 600);
    start("relay", {});
    server_->push();
    drain();
    EXPECT_TRUE(relayFrames_.empty()) << "no frame leaves before the relay session has a key";

    E2ECrypto phone;
    ASSERT_TRUE(relaySession_->deriveSharedSecret(phone.publicKeyBase64()));
    ASSERT_TRUE(phone.deriveSharedSecret(relaySession_->publicKeyBase64()));
    // The relay never finishes a send: every next frame is a drop, and the
    // rate falls a quarter at most once a second down to its floor.
    std::vector<std::int64_t> expected = {2'250'000, 1'687'500, 1'265'625, 949'218, 711'913, 600'000};
    for (int second = 0; second < 8; ++second) {
        for (int frame = 0; frame < 3; ++frame) {
            server_->push();
            drain();
        }
        clock_->advance(std::chrono::seconds(1), &io_);
    }
    EXPECT_EQ(compressor_->rates, expected);
    ASSERT_EQ(relayFrames_.size(), 1u);
    EXPECT_TRUE(phone.decrypt(ByteView(relayFrames_[0]).subspan(4)));
}

}  // namespace
}  // namespace bexil::stream
