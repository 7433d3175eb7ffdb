#include "daemon/stream/FrameSink.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "shared/crypto/E2ECrypto.hpp"
#include "daemon/stream/VideoFrame.hpp"

namespace bexil::stream {
namespace {

class RecordingFeedback final : public BitrateFeedback {
public:
    void reportSuccess() override { ++successes; }
    void reportDrop() override { ++drops; }
    int successes = 0;
    int drops = 0;
};

// A relay socket whose sends finish when the test says so.
struct ScriptedRelay {
    bool open = true;
    std::vector<Bytes> sent;
    std::vector<std::function<void()>> pending;
    std::function<void(Bytes, std::function<void()>)> send() {
        return [this](Bytes message, std::function<void()> done) {
            if (!open) {
                done();
                return;
            }
            sent.push_back(std::move(message));
            pending.push_back(std::move(done));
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

    boost::asio::io_context io_;
    std::shared_ptr<RecordingFeedback> feedback_ = std::make_shared<RecordingFeedback>();
    ScriptedRelay relay_;
};

TEST_F(FrameSinkTest, ALanFrameIsTheTagFollowedByThePlainBodyAndCountsAsSentOnHandOver) {
    std::vector<Bytes> broadcast;
    auto lan =
        sink({.isRelay = false, .lanBroadcast = [&](Bytes message) { broadcast.push_back(std::move(message)); }});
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

TEST_F(FrameSinkTest, RelayFramesGoPlainBeforeTheKeyExchangeAndSealedAfterIt) {
    auto mac = std::make_shared<E2ECrypto>();
    E2ECrypto phone;
    auto relay = sink({.isRelay = true, .relaySession = mac, .relaySend = relay_.send()});
    Bytes body = {1, 0, 0, 0, 1, 0x67, 0x42};
    relay->sendEncodedFrame(body);
    run();
    relay_.completeAll();
    ASSERT_TRUE(mac->deriveSharedSecret(phone.publicKeyBase64()));
    ASSERT_TRUE(phone.deriveSharedSecret(mac->publicKeyBase64()));
    relay->sendEncodedFrame(body);
    run();
    relay_.completeAll();

    ASSERT_EQ(relay_.sent.size(), 2u);
    EXPECT_EQ(relay_.sent[0], makeVideoFrameMessage(body));
    const Bytes& sealed = relay_.sent[1];
    ASSERT_EQ(sealed.size(), 33u + body.size() - 1);
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 4), (Bytes{0x48, 0x32, 0x36, 0x34}));
    EXPECT_EQ(phone.decrypt(ByteView(sealed).subspan(4)), body);
    EXPECT_EQ(feedback_->successes, 2);
}

TEST_F(FrameSinkTest, AFrameOfferedWhileTheLastIsInFlightIsDroppedAndReported) {
    auto relay = sink({.isRelay = true, .relaySend = relay_.send()});
    relay->sendEncodedFrame({1, 1});
    run();
    relay->sendEncodedFrame({0, 2});
    run();
    EXPECT_EQ(relay_.sent.size(), 1u);
    EXPECT_EQ(feedback_->drops, 1);
    EXPECT_EQ(feedback_->successes, 0);
    relay_.completeAll();
    EXPECT_EQ(feedback_->successes, 1);
    relay->sendEncodedFrame({0, 3});
    run();
    EXPECT_EQ(relay_.sent.size(), 2u);
}

TEST_F(FrameSinkTest, WithoutARelaySocketEveryFrameIsLostButCountsAsSent) {
    relay_.open = false;
    auto relay = sink({.isRelay = true, .relaySend = relay_.send()});
    for (int i = 0; i < 3; ++i) {
        relay->sendEncodedFrame({0, 9});
        run();
    }
    EXPECT_EQ(feedback_->successes, 3);
    EXPECT_EQ(feedback_->drops, 0);
}

TEST_F(FrameSinkTest, ALateSendOfAReplacedSinkLeavesTheNewSinksFlagAndEncoderAlone) {
    auto oldFeedback = std::make_shared<RecordingFeedback>();
    auto oldSink = std::make_shared<FrameSink>(io_.get_executor(),
                                               FrameRoute{.isRelay = true, .relaySend = relay_.send()}, oldFeedback);
    oldSink->sendEncodedFrame({1, 1});
    run();
    auto newSink = sink({.isRelay = true, .relaySend = relay_.send()});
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
                      {.isRelay = false, .lanBroadcast = [&](Bytes m) { broadcast.push_back(std::move(m)); }});
    Bytes data = {0, 0, 0, 1, 0x41};
    encoder->handleEncodedSample({false, std::nullopt, std::nullopt, ByteView(data)});
    encoder.reset();
    run();
    ASSERT_EQ(broadcast.size(), 1u);
    EXPECT_EQ(broadcast[0], (Bytes{0x48, 0x32, 0x36, 0x34, 0, 0, 0, 0, 1, 0x41}));
}

}  // namespace
}  // namespace bexil::stream
