#include "daemon/stream/FrameSink.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "daemon/stream/VideoFrame.hpp"
#include "platform/linux/X264Compressor.hpp"
#include "support/ManualClock.hpp"

namespace bexil::stream {
namespace {

class RecordingFeedback final : public BitrateFeedback {
public:
    void reportSuccess() override { ++successes; }
    void reportDrop() override { ++drops; }
    void requestKeyFrame() override { ++keyFrameRequests; }
    int successes = 0;
    int drops = 0;
    int keyFrameRequests = 0;
};

// A relay socket whose sends finish when the test says so.
struct ScriptedRelay {
    bool open = true;
    std::vector<Bytes> sent;
    bool fails = false;
    std::vector<std::function<void()>> pending;
    std::function<void(Bytes, std::function<void(bool)>)> send() {
        return [this](Bytes message, std::function<void(bool)> done) {
            if (!open) {
                done(false);
                return;
            }
            pending.push_back([done, sent = !fails] { done(sent); });
            sent.push_back(std::move(message));
        };
    }
    void completeAll() {
        auto callbacks = std::move(pending);
        pending.clear();
        for (auto& done : callbacks) done();
    }
};

class FrameSinkTest : public ::testing::Test {
protected:
    std::shared_ptr<FrameSink> sink(FrameRoute route) {
        return std::make_shared<FrameSink>(io_.get_executor(), std::move(route), feedback_);
    }
    void run() {
        io_.restart();
        io_.run();
    }
    FrameRoute relayRoute() { return {.isRelay = true, .relaySend = relay_.send()}; }

    boost::asio::io_context io_;
    std::shared_ptr<RecordingFeedback> feedback_ = std::make_shared<RecordingFeedback>();
    ScriptedRelay relay_;
};

TEST_F(FrameSinkTest, ALanFrameIsTheTagFollowedByThePlainBodyAndCountsAsSentOnHandOver) {
    std::vector<Bytes> broadcast;
    auto lan = sink({.isRelay = false, .lanBroadcast = [&](Bytes message, std::function<void(bool)> done) {
                         broadcast.push_back(std::move(message));
                         done(true);
                     }});
    lan->sendEncodedFrame({1, 0, 0, 0, 1, 0x67});
    run();
    lan->sendEncodedFrame({0, 0, 0, 0, 1, 0x41, 7});
    run();
    ASSERT_EQ(broadcast.size(), 2u);
    EXPECT_EQ(broadcast[0], (Bytes{0x48, 0x32, 0x36, 0x34, 1, 0, 0, 0, 1, 0x67}));
    EXPECT_EQ(broadcast[1].size(), 5u + 6u);
    EXPECT_EQ(broadcast[1][4], 0);
    EXPECT_EQ(feedback_->successes, 2);

    auto nowhere = sink({.isRelay = false});
    nowhere->sendEncodedFrame({1, 2});
    run();
    EXPECT_EQ(feedback_->successes, 3);
}

TEST_F(FrameSinkTest, AFrameALanConnectionSkipsCountsAsDroppedAndAsksForAKeyframe) {
    std::vector<std::function<void(bool)>> outcomes;
    auto lan = sink({.isRelay = false, .lanBroadcast = [&](Bytes, std::function<void(bool)> done) {
                         outcomes.push_back(std::move(done));
                     }});
    for (int i = 0; i < 3; ++i) {
        lan->sendEncodedFrame({0, 0, 0, 0, 1, 0x41});
        run();
    }
    ASSERT_EQ(outcomes.size(), 3u);
    // Nothing is reported before the connections have had their say.
    EXPECT_EQ(feedback_->successes + feedback_->drops, 0);
    outcomes[0](false);
    outcomes[1](true);
    outcomes[2](false);
    EXPECT_EQ(feedback_->drops, 2);
    EXPECT_EQ(feedback_->keyFrameRequests, 2);
    EXPECT_EQ(feedback_->successes, 1);
}

// Real x264: the frame after one a connection skipped is a keyframe.
TEST_F(FrameSinkTest, TheFrameAfterASkippedOneIsAKeyframe) {
    auto encoder =
        std::make_shared<H264Encoder>(std::make_shared<X264Compressor>(), std::make_shared<testing::ManualClock>());
    std::vector<int> keyframes;
    int index = 0;
    FrameSink::attach(encoder, io_.get_executor(),
                      {.isRelay = false, .lanBroadcast = [&](Bytes message, std::function<void(bool)> done) {
                           // Behind the four-byte tag, the keyframe flag.
                           if (message.at(4) == 1) keyframes.push_back(index);
                           done(index != 10);
                       }});
    encoder->setup(64, 64, 30, 500'000, false);
    auto picture = PixelBuffer::make(64, 64);
    for (index = 0; index < 20; ++index) {
        for (int y = 0; y < 64; ++y) std::fill_n(picture->row(y), 64 * 4, std::uint8_t(index * 9 + y));
        encoder->encode(*picture);
        run();
    }
    EXPECT_EQ(keyframes, (std::vector<int>{0, 11}));
}

// Real x264: a frame dropped while the one before is still in flight never
// reaches the phone, so the next one sent is a keyframe.
TEST_F(FrameSinkTest, TheFrameAfterOneDroppedInFlightIsAKeyframe) {
    auto encoder =
        std::make_shared<H264Encoder>(std::make_shared<X264Compressor>(), std::make_shared<testing::ManualClock>());
    std::vector<int> keyframes;
    int index = 0, delivered = 0;
    auto sinkOf =
        FrameSink::attach(encoder, io_.get_executor(),
                          {.isRelay = false, .lanBroadcast = [&](Bytes message, std::function<void(bool)> done) {
                               ++delivered;
                               if (message.at(4) == 1) keyframes.push_back(index);
                               done(true);
                           }});
    encoder->setup(64, 64, 30, 500'000, false);
    auto picture = PixelBuffer::make(64, 64);
    for (index = 0; index < 20; ++index) {
        for (int y = 0; y < 64; ++y) std::fill_n(picture->row(y), 64 * 4, std::uint8_t(index * 9 + y));
        encoder->encode(*picture);
        // Frame 10 comes while frame 9 still waits for the main executor.
        if (index != 9) run();
    }
    EXPECT_EQ(sinkOf->inFlightDrops(), 1u);
    EXPECT_EQ(delivered, 19);
    EXPECT_EQ(keyframes, (std::vector<int>{0, 11}));
}

TEST_F(FrameSinkTest, ARelayFrameGoesToTheRelayRouteAsItsPlainBodyForSealing) {
    auto relay = sink(relayRoute());
    Bytes body = {1, 0, 0, 0, 1, 0x67, 0x42};
    relay->sendEncodedFrame(body);
    run();
    relay_.completeAll();
    ASSERT_EQ(relay_.sent.size(), 1u);
    EXPECT_EQ(relay_.sent[0], body);
    EXPECT_EQ(feedback_->successes, 1);
}

TEST_F(FrameSinkTest, AFrameOfferedWhileTheLastIsInFlightIsDroppedAndReported) {
    auto relay = sink(relayRoute());
    relay->sendEncodedFrame({1, 1});
    run();
    relay->sendEncodedFrame({0, 2});
    run();
    EXPECT_EQ(relay_.sent.size(), 1u);
    EXPECT_EQ(feedback_->drops, 1);
    EXPECT_EQ(feedback_->keyFrameRequests, 1);
    EXPECT_EQ(feedback_->successes, 0);
    relay_.completeAll();
    EXPECT_EQ(feedback_->successes, 1);
    relay->sendEncodedFrame({0, 3});
    run();
    EXPECT_EQ(relay_.sent.size(), 2u);
}

TEST_F(FrameSinkTest, FramesThatNeverLeaveForTheRelayCountAsDropsAndNeverBlock) {
    relay_.open = false;
    auto relay = sink(relayRoute());
    for (int i = 0; i < 3; ++i) {
        relay->sendEncodedFrame({0, 9});
        run();
    }
    EXPECT_EQ(feedback_->successes, 0);
    EXPECT_EQ(feedback_->drops, 3);

    relay_.open = true;
    relay_.fails = true;
    relay->sendEncodedFrame({0, 9});
    run();
    relay_.completeAll();
    EXPECT_EQ(feedback_->drops, 4);
    EXPECT_EQ(feedback_->keyFrameRequests, 4);
    EXPECT_EQ(relay->inFlightDrops(), 0u);
}

TEST_F(FrameSinkTest, ALateSendOfAReplacedSinkLeavesTheNewSinksFlagAndEncoderAlone) {
    auto oldFeedback = std::make_shared<RecordingFeedback>();
    auto oldSink = std::make_shared<FrameSink>(io_.get_executor(), relayRoute(), oldFeedback);
    oldSink->sendEncodedFrame({1, 1});
    run();
    auto newSink = sink(relayRoute());
    newSink->sendEncodedFrame({1, 2});
    run();
    ASSERT_EQ(relay_.pending.size(), 2u);
    relay_.pending[0]();  // the old sink's send completes late
    EXPECT_EQ(oldFeedback->successes, 1);
    EXPECT_EQ(feedback_->successes, 0);
    newSink->sendEncodedFrame({0, 3});
    run();
    EXPECT_EQ(feedback_->drops, 1) << "the new sink's frame is still in flight";
}

TEST_F(FrameSinkTest, AnAttachedEncoderFeedsTheSinkAndAGoneEncoderIsToldNothing) {
    std::vector<Bytes> broadcast;
    struct NoCompressor final : VideoCompressor {
        std::unique_ptr<VideoCompressionSession> makeSession(const CompressionSettings&) override { return nullptr; }
    };
    auto encoder = std::make_shared<H264Encoder>(std::make_shared<NoCompressor>(), nullptr);
    FrameSink::attach(encoder, io_.get_executor(),
                      {.isRelay = false, .lanBroadcast = [&](Bytes m, std::function<void(bool)> done) {
                           broadcast.push_back(std::move(m));
                           done(true);
                       }});
    Bytes data = {0, 0, 0, 1, 0x41};
    encoder->handleEncodedSample({false, std::nullopt, std::nullopt, ByteView(data)});
    encoder.reset();
    run();
    ASSERT_EQ(broadcast.size(), 1u);
    EXPECT_EQ(broadcast[0], (Bytes{0x48, 0x32, 0x36, 0x34, 0, 0, 0, 0, 1, 0x41}));
}

}  // namespace
}  // namespace bexil::stream
