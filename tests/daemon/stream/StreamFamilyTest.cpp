/*
 * Drives a StreamFamily with packets sealed by a phone and delivered through the relay, inside a
 * daemon whose clock is virtual but whose X server, encoder and input are real. Answers and video
 * frames are read back from the harness's recording relay link, and the encoder, capture and log
 * are inspected directly. Frames come in real time while timers and rate limits follow the virtual
 * clock, so the tests poll for frames and drops but move the clock by hand. A phone session and a
 * running daemon must exist before a request is sent, and the stream is stopped before the daemon
 * goes away.
 */
#include "daemon/stream/StreamFamily.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "platform/linux/AtspiAccessibilityTree.hpp"
#include "platform/linux/TurboJpegEncoder.hpp"
#include "platform/linux/X264Compressor.hpp"
#include "platform/linux/XTestInputEventPoster.hpp"
#include "platform/linux/XcbScreenServer.hpp"
#include "support/DaemonHarness.hpp"
#include "support/XcbTestWindow.hpp"
#include "support/XvfbSuite.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"
#include "support/Eventually.hpp"

namespace bexil::stream {
namespace {

using testing::DaemonHarness;
using testing::XcbTestWindow;
using testing::XvfbSuite;

// Source id handed to deliver(), which marks a packet as coming over the relay rather than from a
// LAN phone.
const std::string kRelay = "relay";

// Opens no application and no URL; records what it was asked.
class RecordingOpener final : public DesktopOpener {
public:
    std::optional<std::filesystem::path> applicationLocation(const std::string&) override { return std::nullopt; }
    void openApplication(const std::filesystem::path&) override {}
    void openUrl(const std::string& url) override {
        std::lock_guard lock(mutex);
        urls.push_back(url);
    }
    std::mutex mutex;
    std::vector<std::string> urls;
};

// The relay as a slow link: binary sends finish only when the test lets
// them (or at once while `passThrough` is set); everything else goes to the
// harness's recording link.
class ThrottledRelay final : public RelayLink {
public:
    explicit ThrottledRelay(std::shared_ptr<testing::RecordingRelayLink> inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<bool> isConnected() override { return inner_->isConnected(); }
    void sendText(std::string text) override { inner_->sendText(std::move(text)); }
    // The bytes reach the recording link in both modes; only the completion differs. With
    // passThrough off, the exchange moves the callback into pending_ and the inner link gets an
    // empty one. Nothing calls a held callback later, so such a frame counts as in flight for the
    // rest of the test, even if passThrough is set again.
    void sendBinary(Bytes bytes, std::function<void(bool)> done) override {
        std::function<void(bool)> held;
        {
            std::lock_guard lock(mutex_);
            if (!passThrough) held = std::exchange(done, {});
            pending_.push_back(std::move(held));
        }
        // Forwarded after the lock is released, so a completion that runs inside the inner call
        // does not run under mutex_.
        inner_->sendBinary(std::move(bytes), std::move(done));
    }
    boost::asio::awaitable<void> setCallbacks(Callbacks callbacks) override {
        return inner_->setCallbacks(std::move(callbacks));
    }
    boost::asio::awaitable<void> connect(std::string token, std::optional<MachineAuthIdentity> identity) override {
        return inner_->connect(std::move(token), std::move(identity));
    }
    boost::asio::awaitable<void> forceReconnect() override { return inner_->forceReconnect(); }
    boost::asio::awaitable<void> setAuthToken(std::string token) override {
        return inner_->setAuthToken(std::move(token));
    }
    boost::asio::awaitable<void> disconnect() override { return inner_->disconnect(); }

    // Atomic because the test flips it without taking mutex_.
    std::atomic<bool> passThrough = true;

private:
    std::shared_ptr<testing::RecordingRelayLink> inner_;
    std::mutex mutex_;
    // Keeps held callbacks alive until the relay is destroyed. A send made in pass-through mode
    // adds an empty entry.
    std::vector<std::function<void(bool)>> pending_;
};

// A browser that answers from a script and records what it was asked.
class ScriptedBrowser final : public BrowserControl {
public:
    // Takes the lock itself instead of calling record(), which would lock the same non-recursive
    // mutex a second time. The call is recorded before the throw, so a failed listing still shows
    // in calls.
    std::vector<Tab> tabs() override {
        std::lock_guard lock(mutex);
        calls.push_back("tabs");
        if (fails) throw BrowserControlError("Chromium is not reachable");
        return tabList;
    }
    void activateTab(std::int64_t index) override { record("activate " + std::to_string(index)); }
    void closeTab(std::int64_t index) override { record("close " + std::to_string(index)); }
    void navigate(Navigation navigation) override {
        record(navigation == Navigation::back ? "back" : navigation == Navigation::forward ? "forward" : "reload");
    }
    void openWindow(int width, int height, int x, int y) override {
        // openWindow(430, 932, 50, 50) is recorded as "open 430x932@50,50": size first, then
        // position.
        record("open " + std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(x) + "," +
               std::to_string(y));
    }
    void closeFrontWindow() override { record("closeWindow"); }

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Hands over the calls and empties the list under one lock, so a call is reported once. Tests
    // use it both to discard earlier calls and to gather late ones over several polls.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<Tab> tabList;
    bool fails = false;
};

// The stream family on a private X server, inside a daemon on virtual time,
// asked through the relay as a phone asks.
class StreamFamilyTest : public XvfbSuite {
protected:
    void SetUp() override {
        // The skip returns from SetUp with no window or daemon built. GoogleTest still runs
        // TearDown, which is why that checks its pointers.
        if (!display_) GTEST_SKIP() << whyNot_;
        window_ = std::make_unique<XcbTestWindow>(display_->name(), XcbTestWindow::chromiumPattern());
        makeDaemon(display_->name());
    }

    void TearDown() override {
        // The stop is a coroutine that needs the harness's loop, so it has to run before harness_
        // is reset; family_ dangles after the reset.
        if (harness_ && family_) harness_->run(family_->stopStreaming());
        harness_.reset();
    }

    // May be called again in a test to move to another display. Assigning harness_ destroys the
    // earlier daemon with its family, and relay_, family_ and phone_ then belong to the new one.
    // opener_ and browser_ are shared by both daemons.
    void makeDaemon(const std::string& displayName) {
        harness_ = std::make_unique<DaemonHarness>([this, displayName](DaemonServices& s, DaemonHarness& h) {
            // The throttle wraps the harness's own recording link, so what passes through it can
            // still be read from doubles.relay.
            relay_ = std::make_shared<ThrottledRelay>(h.doubles.relay);
            s.relayClient = relay_;
            testing::replaceFamily(s, "stream", [this, displayName](DaemonContext& context) {
                StreamPlatform platform;
                platform.screenServer = std::make_shared<XcbScreenServer>(displayName);
                platform.jpeg = std::make_shared<TurboJpegEncoder>();
                platform.compressor = std::make_shared<X264Compressor>();
                platform.input = std::make_shared<XTestInputEventPoster>(displayName);
                platform.opener = opener_;
                platform.browser = browser_;
                platform.captureLog = std::make_shared<testing::RecordingSystemLog>();
                auto family = std::make_unique<StreamFamily>(context, std::move(platform));
                // Taken before ownership passes to the daemon, so that tests can look inside the
                // family while the daemon runs.
                family_ = family.get();
                return family;
            });
        });
        // The phone's half of the encryption. Requests are sealed and answers opened with this
        // object, so it has to come from the same harness they go through.
        phone_ = harness_->establishRelaySession();
    }

    DaemonHarness& h() { return *harness_; }

    // Sends the packet sealed through the relay and returns the opened
    // answer with its id, if one came.
    std::optional<WSPacket> ask(const WSPacket& packet) {
        // Old packets are dropped first, and the id match then keeps unrelated traffic from
        // passing as the answer. There is no polling: nullopt means that nothing had arrived by
        // the time deliver() returned, so requests finished on another thread need askWaiting().
        h().doubles.relay->clear();
        h().deliver(DaemonHarness::seal(*phone_, packet), kRelay);
        for (const auto& answer : h().openedRelayPackets(*phone_))
            if (answer.id() == packet.id()) return answer;
        return std::nullopt;
    }

    // For requests whose answer waits for the blocking pool and then, after
    // the first browser call, for `wait` of virtual time.
    std::optional<WSPacket> askWaiting(const WSPacket& packet, Clock::Duration wait = {}) {
        h().doubles.relay->clear();
        // Counted before delivery so that the request's own timer shows up as an increase. Were
        // the clock advanced before that timer exists, the wait would start afterwards and never
        // run out, because nothing else here moves the clock.
        auto timers = h().clock.pendingTimers();
        h().deliver(DaemonHarness::seal(*phone_, packet), kRelay);
        if (wait.count() > 0) {
            h().runUntil([&] { return h().clock.pendingTimers() > timers; });
            h().clock.advance(wait);
        }
        std::optional<WSPacket> reply;
        h().runUntil([&] {
            for (const auto& answer : h().openedRelayPackets(*phone_))
                if (answer.id() == packet.id()) reply = answer;
            return reply.has_value();
        });
        return reply;
    }

    // Returns a copy, so a test can index it while the stream goes on sending.
    std::vector<Bytes> frames() const { return harness_->doubles.relay->binaries(); }

    // The count is a total of what the link has recorded, not a number of new frames. To wait for
    // twelve more, pass frames().size() + 12.
    void waitForFrames(std::size_t count) {
        h().runUntil([&] { return frames().size() >= count; });
    }

    std::unique_ptr<XcbTestWindow> window_;
    std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
    std::shared_ptr<ScriptedBrowser> browser_ = std::make_shared<ScriptedBrowser>();
    std::shared_ptr<ThrottledRelay> relay_;
    std::unique_ptr<DaemonHarness> harness_;
    // Not owned; valid only as long as harness_ holds the daemon.
    StreamFamily* family_ = nullptr;
    std::unique_ptr<E2ECrypto> phone_;
};

TEST_F(StreamFamilyTest, RelayFramesArriveSealedBehindTheTagAndOpenWithThePhonesKey) {
    auto reply = ask(WSPacket(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->action(), WSAction::streamStart);
    // The answer gives the window's own size, not the encoded one: the encoder works at 640 × 0.85
    // = 544 wide.
    EXPECT_EQ(reply->payload(),
              (WSPacket::Payload{{"window", "Pattern"}, {"width", "640"}, {"height", "360"}, {"codec", "h264"}}));
    ASSERT_TRUE(family_->session().h264Encoder());
    EXPECT_EQ(family_->session().h264Encoder()->width(), 544) << "the relay preset scales by 0.85";

    h().doubles.relay->clear();
    waitForFrames(5);
    auto sent = frames();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The smallest frame is the four tag bytes, the fixed overhead of sealing and at least one
        // byte of content.
        ASSERT_GE(sent[i].size(), 4u + E2ECrypto::kMinSealedSize + 1) << i;
        EXPECT_EQ(Bytes(sent[i].begin(), sent[i].begin() + 4), (Bytes{'H', '2', '6', '4'})) << i;
        // The tag stays outside the seal, so decryption starts at byte 4.
        auto body = phone_->decrypt(ByteView(sent[i]).subspan(4));
        ASSERT_TRUE(body) << "frame " << i << " is not sealed with the phone's key";
        // The first opened byte is the keyframe flag, 1 for a keyframe and 0 for the others; the
        // H.264 data follows it.
        ASSERT_LE((*body)[0], 1);
        // No Annex-B start code ever shows in clear.
        EXPECT_EQ(sent[i].size(), 4u + E2ECrypto::kMinSealedSize + body->size());
    }
}

TEST_F(StreamFamilyTest, AThrottledRelayStepsTheBitRateDownAQuarterASecondAndBackUp) {
    ASSERT_TRUE(ask(WSPacket(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}})));
    auto encoder = family_->session().h264Encoder();
    ASSERT_TRUE(encoder);
    // Starting point for the steps below: the relay preset's rate, before any adjustment.
    EXPECT_EQ(encoder->currentBitrate(), 3'000'000);
    waitForFrames(1);

    // The relay stops finishing sends: one frame stays in flight, every later
    // one is a drop, and the rate falls at most once per virtual second.
    relay_->passThrough = false;
    h().runUntil([&] { return family_->session().frameSink()->inFlightDrops() >= 2; });
    // The first step is not held back: the encoder has never adjusted.
    bool first = true;
    // Each step keeps three quarters and drops the fraction: 1,265,625 × 0.75 = 949,218.75 becomes
    // 949,218, and that gives 711,913. The next would be 533,934, below the floor of 3,000,000 /
    // 5, so the last step lands on 600,000.
    for (std::int64_t expected : {2'250'000, 1'687'500, 1'265'625, 949'218, 711'913, 600'000}) {
        // Drops pile up in real time, but the limit of one step a second is measured on the
        // virtual clock, so no further step can come until this line.
        if (!first) h().clock.advance(std::chrono::seconds(1));
        first = false;
        h().runUntil([&] { return encoder->currentBitrate() == expected; });
        // Without another second nothing more changes.
        auto drops = family_->session().frameSink()->inFlightDrops();
        // Three fresh drops with the clock standing still: each is a reason to step down, so an
        // unchanged rate shows that the time limit is holding it.
        h().runUntil([&] { return family_->session().frameSink()->inFlightDrops() >= drops + 3; });
        EXPECT_EQ(encoder->currentBitrate(), expected);
    }
    // Here the second has passed and drops go on, so only the floor can keep the rate where it is.
    h().clock.advance(std::chrono::seconds(1));
    auto drops = family_->session().frameSink()->inFlightDrops();
    h().runUntil([&] { return family_->session().frameSink()->inFlightDrops() >= drops + 3; });
    EXPECT_EQ(encoder->currentBitrate(), 600'000) << "the floor is a fifth of the preset";
}

TEST_F(StreamFamilyTest, SendsThatFinishRaiseTheRateAfterTenSuccesses) {
    ASSERT_TRUE(ask(WSPacket(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}})));
    auto encoder = family_->session().h264Encoder();
    ASSERT_TRUE(encoder);
    h().doubles.relay->clear();
    // Ten finished sends raise at once (the encoder has never adjusted)…
    waitForFrames(10);
    // A raise adds a quarter: 3,000,000 × 1.25 = 3,750,000, and the next one gives 4,687,500. The
    // clock has not moved yet.
    h().runUntil([&] { return encoder->currentBitrate() == 3'750'000; });
    // …and the next raise waits for its interval.
    waitForFrames(frames().size() + 12);
    EXPECT_EQ(encoder->currentBitrate(), 3'750'000);
    h().clock.advance(std::chrono::seconds(1));
    h().runUntil([&] { return encoder->currentBitrate() == 4'687'500; });
}

TEST_F(StreamFamilyTest, TheWatchdogStopsAStreamNoPhoneHasSpokenToForMoreThanTwoMinutes) {
    ASSERT_TRUE(ask(WSPacket(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}})));
    waitForFrames(1);
    // Twelve steps of ten seconds end at exactly 120 s after the start request, the last packet
    // from the phone. The limit is strict, so the stream must still run here and stop on the next
    // step, at 130 s.
    for (int second = 10; second <= 120; second += 10) h().clock.advance(std::chrono::seconds(10));
    h().pump();
    EXPECT_TRUE(family_->session().h264Encoder()) << "exactly 120 s is not yet abandoned";
    h().clock.advance(std::chrono::seconds(10));
    h().runUntil([&] { return !family_->session().h264Encoder(); });
    const auto& log = h().daemon->state().debugLog();
    EXPECT_NE(log.find("No client activity for 120s — stopping stream"), std::string::npos);
    EXPECT_NE(log.find("Stream stopped"), std::string::npos);

    // Stopped means no more frames.
    h().pump();
    auto atStop = frames().size();
    // A real sleep, because frames are not paced by the virtual clock. At 30 frames a second, a
    // stream still running would add about nine in this time.
    std::this_thread::sleep_for(bexil::testing::scaled(std::chrono::milliseconds(300)));
    h().pump();
    EXPECT_EQ(frames().size(), atStop);
}

TEST_F(StreamFamilyTest, StopAnswersAndEndsTheFramesAndScreenshotsComeFromTheStream) {
    ASSERT_TRUE(ask(WSPacket(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}})));
    waitForFrames(2);
    // The picture is produced on the blocking pool, so ask() could return before the answer
    // exists.
    auto shot = askWaiting(WSPacket(WSAction::screenshotRequest));
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->action(), WSAction::screenshotResult);
    ASSERT_TRUE(shot->value("data")) << shot->encode();
    EXPECT_TRUE(shot->value("size"));

    auto stop = ask(WSPacket(WSAction::streamStop));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->action(), WSAction::streamStop);
    EXPECT_FALSE(stop->payload());
    EXPECT_FALSE(family_->session().h264Encoder());
    h().pump();
    auto atStop = frames().size();
    std::this_thread::sleep_for(bexil::testing::scaled(std::chrono::milliseconds(300)));
    h().pump();
    EXPECT_EQ(frames().size(), atStop);

    // With no stream the request is still answered, with an error in the payload instead of data
    // and size.
    auto after = askWaiting(WSPacket(WSAction::screenshotRequest));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->payload(), (WSPacket::Payload{{"error", "No active stream to capture screenshot"}}));
}

// Nobody left to watch: the relay says so, or the last LAN phone left with
// the relay down. Either stops a running stream with its own line.
TEST_F(StreamFamilyTest, TheRelaysNoClientsAndTheLastPhoneLeavingStopTheStream) {
    struct Case {
        const char* line;
        std::function<void()> leave;
    };
    // The relay's notice is delivered as a plain packet, since the relay speaks for itself and not
    // for a phone. The LAN case calls the family directly, because the harness's phone is
    // connected over the relay.
    const std::vector<Case> cases = {
        {"Relay reports no clients connected — stopping stream",
         [&] { h().deliver(WSPacket(WSAction::relayNoClients), kRelay); }},
        {"Last LAN client disconnected (no relay) — stopping stream", [&] { h().run(family_->onLastPhoneGone()); }},
    };
    // Counts matches over the whole log, resuming one character past each hit. The log grows
    // across both cases, which is why "Stream stopped" is compared with an earlier count, while
    // each cause line belongs to one case and must occur once.
    auto times = [&](std::string_view line) {
        const auto& log = h().daemon->state().debugLog();
        std::size_t count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Taken before the start, so the expected increase of one also shows that starting the
        // second stream logs no stop of its own.
        auto stopsBefore = times("Stream stopped");
        ASSERT_TRUE(ask(WSPacket(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}})));
        waitForFrames(1);
        c.leave();
        h().runUntil([&] { return !family_->session().h264Encoder(); });
        EXPECT_EQ(times(c.line), 1u);
        EXPECT_EQ(times("Stream stopped"), stopsBefore + 1);
    }
    // With no stream the last phone leaving says nothing.
    h().run(family_->onLastPhoneGone());
    EXPECT_EQ(times("Last LAN client disconnected (no relay) — stopping stream"), 1u);
}

using Event = XcbTestWindow::Event;

TEST_F(StreamFamilyTest, RemoteInputPacketsReachTheStreamedWindowAndAreNeverAnswered) {
    ASSERT_TRUE(ask(WSPacket(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}})));
    auto send = [&](WSAction action, WSPacket::Payload payload) {
        EXPECT_FALSE(ask(WSPacket(action, std::move(payload)))) << "remote input is never answered";
    };
    auto waitFor = [&](std::uint8_t type, std::size_t count) {
        // Two waits are needed: first until the controller has posted its queued input, then until
        // the X server has delivered the events to the window.
        family_->remoteInput()->waitUntilIdle();
        return window_->waitForEvents(
            [&](const auto& events) { return XcbTestWindow::ofType(events, type).size() >= count; });
    };

    send(WSAction::remoteTap, {{"x", "0.25"}, {"y", "0.75"}});
    // x = -3 is held to 0 and y = 0.5 gives 180 of 360 pixels, so the second press lands on the
    // left edge at half height.
    send(WSAction::remoteTap, {{"x", "-3"}, {"y", "0.5"}});
    ASSERT_TRUE(waitFor(XCB_BUTTON_RELEASE, 2)) << h().daemon->state().debugLog();
    auto presses = XcbTestWindow::ofType(window_->events(), XCB_BUTTON_PRESS);
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_NEAR(presses[0].x, 0.25 * 640, 1.0);
    EXPECT_NEAR(presses[0].y, 0.75 * 360, 1.0);
    EXPECT_NEAR(presses[1].x, 0, 1.0) << "fractions are held to the window";
    EXPECT_NEAR(presses[1].y, 180, 1.0);

    send(WSAction::remoteDoubleTap, {{"x", "0.5"}, {"y", "0.5"}});
    ASSERT_TRUE(waitFor(XCB_BUTTON_RELEASE, 4));
    presses = XcbTestWindow::ofType(window_->events(), XCB_BUTTON_PRESS);
    ASSERT_EQ(presses.size(), 4u);
    EXPECT_EQ(presses[2].x, presses[3].x);

    // Counts are cumulative over the test, so each later wait is for the number so far plus what
    // the new gesture adds.
    std::size_t releases = XcbTestWindow::ofType(window_->events(), XCB_BUTTON_RELEASE).size();
    send(WSAction::remoteDrag, {{"x", "0.1"}, {"y", "0.5"}, {"toX", "0.9"}, {"toY", "0.5"}});
    ASSERT_TRUE(waitFor(XCB_BUTTON_RELEASE, releases + 1));
    auto events = window_->events();
    std::size_t press = 0, release = 0;
    // Without a break the loop ends on the last press and the last release, which are those of the
    // drag and not of the earlier taps.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].type == XCB_BUTTON_PRESS) press = i;
        if (events[i].type == XCB_BUTTON_RELEASE) release = i;
    }
    std::size_t held = 0;
    // Only motion between press and release counts as dragging; the move to the starting point
    // comes before the press. The release is expected at 0.9 × 640 = 576.
    for (std::size_t i = press + 1; i < release; ++i) held += events[i].type == XCB_MOTION_NOTIFY;
    EXPECT_EQ(held, 10u);
    EXPECT_NEAR(events[release].x, 0.9 * 640, 1.0);

    std::size_t before = XcbTestWindow::ofType(window_->events(), XCB_BUTTON_PRESS).size();
    // X reports wheel clicks as buttons: 4 up, 5 down, 6 left, 7 right. So dy = 10 gives 5, dy =
    // -10 gives 4, dx = 10 gives 7 and dx = -10 gives 6. The NaN packet sits in the middle, where
    // a click of its own would break the sequence.
    send(WSAction::remoteScroll, {{"dx", "0"}, {"dy", "10"}});
    send(WSAction::remoteScroll, {{"dx", "0"}, {"dy", "-10"}});
    send(WSAction::remoteScroll, {{"dx", "nan"}, {"dy", "10"}});
    send(WSAction::remoteScroll, {{"dx", "10"}, {"dy", "0"}});
    send(WSAction::remoteScroll, {{"dx", "-10"}, {"dy", "0"}});
    ASSERT_TRUE(waitFor(XCB_BUTTON_PRESS, before + 4));
    std::vector<int> wheel;
    presses = XcbTestWindow::ofType(window_->events(), XCB_BUTTON_PRESS);
    for (std::size_t i = before; i < presses.size(); ++i) wheel.push_back(presses[i].detail);
    EXPECT_EQ(wheel, (std::vector<int>{5, 4, 7, 6})) << "a NaN scroll posts nothing";

    // The three bytes e2 82 ac are the UTF-8 form of one character, U+20AC, so it must arrive as a
    // single keysym and not as three. The newline arrives as the Return key, 0xff0d.
    send(WSAction::remoteKeyboard, {{"text", "aB\xe2\x82\xac\n"}});
    ASSERT_TRUE(waitFor(XCB_KEY_RELEASE, 5));
    EXPECT_EQ(window_->typedKeysyms(), (std::vector<std::uint32_t>{'a', 'B', 0x20ac, 0xff0d}));
    // The log shows the position after clamping: the tap sent with x = -3 appears as 0.000.
    EXPECT_NE(h().daemon->state().debugLog().find("remoteInput: remote:tap x=0.000 y=0.500"), std::string::npos);
}

TEST_F(StreamFamilyTest, WithoutADisplayCaptureAndInputGiveThePermissionMissingAnswers) {
    // The window goes first, then a daemon is built on a display name with no server behind it.
    // Building it has to succeed; the failures show up only as answers to requests.
    window_.reset();
    makeDaemon(":9999");
    WSPacket start(WSAction::streamStart, WSPacket::Payload{{"stack", "web"}});
    h().deliver(DaemonHarness::seal(*phone_, start), kRelay);
    // ask() does not fit here, as it moves no clock: the start gives its answer only after a wait
    // in virtual time has run out.
    h().clock.advance(std::chrono::seconds(2));
    h().runUntil([&] {
        for (const auto& answer : h().openedRelayPackets(*phone_))
            if (answer.id() == start.id()) return true;
        return false;
    });
    std::optional<WSPacket> reply;
    for (const auto& answer : h().openedRelayPackets(*phone_))
        if (answer.id() == start.id()) reply = answer;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->action(), WSAction::error);
    EXPECT_EQ(reply->value("message"), "No window found for stack: web. Could not open app automatically.");
    EXPECT_FALSE(family_->session().h264Encoder());

    // This kind of start does not search for a window by stack, so it answers without the clock
    // moving and reports the capture failure itself.
    auto desktop = ask(WSPacket(WSAction::streamStart, WSPacket::Payload{{"workspaceType", "openclaw"}}));
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->value("message"), "Stream failed: Cannot access screen content");

    auto shot = askWaiting(WSPacket(WSAction::screenshotRequest));
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->payload(), (WSPacket::Payload{{"error", "No active stream to capture screenshot"}}));
    // A tap without coordinates falls back to the middle of the window, as the 0.500 values in the
    // log show. It is logged even though there is no display to post it to.
    EXPECT_FALSE(ask(WSPacket(WSAction::remoteTap)));
    family_->remoteInput()->waitUntilIdle();
    EXPECT_NE(h().daemon->state().debugLog().find("remoteInput: remote:tap x=0.500 y=0.500"), std::string::npos);
}

TEST_F(StreamFamilyTest, BrowserRequestsOpenOnlyWebAddressesAndListTabsWithTheirFavicons) {
    auto missing = ask(WSPacket(WSAction::browserOpenUrl, WSPacket::Payload{{"url", ""}}));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->action(), WSAction::error);
    EXPECT_EQ(missing->payload(), (WSPacket::Payload{{"message", "Missing url"}}));
    // A non-empty address gets the same "opened" answer whether or not it was passed on, so only
    // opener_->urls and the log tell the cases apart. The scheme is compared without regard to
    // case, which lets HTTPS through, and "example.com" fails for having no scheme.
    for (std::string url : {"file:///etc/passwd", "mailto:a@b.c", "example.com", "HTTPS://example.com/x"}) {
        auto opened = ask(WSPacket(WSAction::browserOpenUrl, WSPacket::Payload{{"url", url}}));
        ASSERT_TRUE(opened) << url;
        EXPECT_EQ(opened->payload(), (WSPacket::Payload{{"status", "opened"}, {"url", url}})) << url;
    }
    EXPECT_EQ(opener_->urls, (std::vector<std::string>{"HTTPS://example.com/x"}));
    EXPECT_NE(h().daemon->state().debugLog().find("openBrowserToUrl: blocked non-http URL 'file:///etc/passwd'"),
              std::string::npos);

    // The first address has spaces around it that must be trimmed. Each tab becomes one line of
    // index, title, address and favicon joined by "||", counted from 1. The favicon link uses the
    // host alone; about:blank has none, so its line ends in an empty field.
    browser_->tabList = {{"Docs", "  https://docs.example.com/a?b=1  "}, {"Blank", "about:blank"}};
    auto list = askWaiting(WSPacket(WSAction::browserTabList));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->action(), WSAction::browserTabListResult);
    EXPECT_EQ(
        list->value("tabs"),
        "1||Docs||https://docs.example.com/a?b=1||https://www.google.com/s2/favicons?sz=32&domain=docs.example.com"
        "\n2||Blank||about:blank||");
    EXPECT_NE(h().daemon->state().debugLog().find("browserTabList: 2 tabs"), std::string::npos);

    // A browser that cannot be asked is an error with its reason, never an
    // empty list; the log names no tool this system lacks.
    browser_->fails = true;
    auto failed = askWaiting(WSPacket(WSAction::browserTabList));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->action(), WSAction::error);
    EXPECT_EQ(failed->payload(), (WSPacket::Payload{{"message", "No tabs to list: Chromium is not reachable"}}));
    EXPECT_NE(h().daemon->state().debugLog().find("Browser control error: Chromium is not reachable"),
              std::string::npos);
    EXPECT_EQ(h().daemon->state().debugLog().find("AppleScript"), std::string::npos);
}

TEST_F(StreamFamilyTest, TabIndexesMustBeWholeNumbersAndShortcutsNavigateTheActiveTab) {
    browser_->taken();
    // Each request runs in a task of its own, so the browser sees them in
    // any order; what counts is that each valid one reaches it once.
    for (std::string index : {"2", "+3", "-1", "2 ", "1;close", "", "x", "99999999999999999999"})
        h().deliver(
            DaemonHarness::seal(*phone_, WSPacket(WSAction::browserTabClose, WSPacket::Payload{{"index", index}})),
            kRelay);
    h().deliver(DaemonHarness::seal(*phone_, WSPacket(WSAction::browserTabClose)), kRelay);
    for (auto action : {WSAction::browserBack, WSAction::browserForward, WSAction::browserRefresh})
        h().deliver(DaemonHarness::seal(*phone_, WSPacket(action)), kRelay);
    // This request does get an answer, so waiting for it gives the silent ones time to run, and
    // its answer must be the only one recorded.
    auto list = askWaiting(WSPacket(WSAction::browserTabList));
    ASSERT_TRUE(list);
    EXPECT_EQ(h().openedRelayPackets(*phone_).size(), 1u) << "closing and navigating answer nothing";
    std::vector<std::string> taken;
    // Some tasks may finish after the tab list, so calls are gathered until there are seven: three
    // closes, three navigations and one listing. Sorting then removes the dependence on their
    // order.
    h().runUntil([&] {
        auto more = browser_->taken();
        taken.insert(taken.end(), more.begin(), more.end());
        return taken.size() >= 7;
    });
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::string>{"back", "close -1", "close 2", "close 3", "forward", "reload", "tabs"}));

    // A switch moves the capture onto the widest browser window.
    ASSERT_EQ(h().clock.pendingTimers(), 0u);
    h().doubles.relay->clear();
    h().deliver(DaemonHarness::seal(*phone_, WSPacket(WSAction::browserTabSwitch, WSPacket::Payload{{"index", "2"}})),
                kRelay);
    h().runUntil([&] { return h().clock.pendingTimers() > 0; });
    h().clock.advance(std::chrono::milliseconds(300));
    h().runUntil([&] { return family_->screenCapture()->isCapturing(); });
    EXPECT_EQ(browser_->taken(), (std::vector<std::string>{"activate 2"}));
    EXPECT_EQ(family_->screenCapture()->selectedWindow()->windowId, window_->id());
    EXPECT_TRUE(h().openedRelayPackets(*phone_).empty());
}

TEST_F(StreamFamilyTest, TheMobileViewportOpensAPhoneSizedWindowAndTheDesktopViewportClosesIt) {
    browser_->taken();
    // The scripted browser only records the request and opens nothing, so the capture settles on
    // the pattern window. That is why the log says 640x360 and not 430x932.
    auto mobile = askWaiting(WSPacket(WSAction::browserMobileViewport), std::chrono::milliseconds(1500));
    ASSERT_TRUE(mobile);
    EXPECT_EQ(mobile->payload(), (WSPacket::Payload{{"status", "opened"}}));
    EXPECT_EQ(browser_->taken(), (std::vector<std::string>{"open 430x932@50,50"}));
    EXPECT_NE(h().daemon->state().debugLog().find("browserMobileViewport: capturing mobile window (640x360)"),
              std::string::npos);

    // With the window gone there is nothing to go back to. The phone is still told "restored", and
    // only the log mentions the missing window.
    window_.reset();
    auto desktop = askWaiting(WSPacket(WSAction::browserDesktopViewport), std::chrono::milliseconds(500));
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->payload(), (WSPacket::Payload{{"status", "restored"}}));
    EXPECT_EQ(browser_->taken(), (std::vector<std::string>{"closeWindow"}));
    EXPECT_NE(h().daemon->state().debugLog().find("browserDesktopViewport: could not find desktop window"),
              std::string::npos);
}

}  // namespace
}  // namespace bexil::stream
