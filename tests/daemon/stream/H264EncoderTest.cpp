/*
 * Checks the H.264 encoder in two ways: its arithmetic against a compressor that just takes notes,
 * and its output against real x264. In the first group a hand-driven clock makes time-dependent
 * bitrate steps happen exactly when a test moves it, and what reached the session is read back
 * from the compressor's vectors. Another test feeds hand-written samples to the static payload
 * builder. The last two collect payloads through the encoded-frame callback and check keyframe
 * positions, decodability and bits per second. Wherever frames are encoded, setup comes first,
 * since it makes the session they go to.
 */
#include "daemon/stream/H264Encoder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/linux/X264Compressor.hpp"
#include "support/ManualClock.hpp"
#include "support/TempFolder.hpp"

namespace bexil::stream {
namespace {

using namespace std::chrono_literals;

// A session that records what it is told and compresses nothing.
class RecordingCompressor final : public VideoCompressor {
public:
    // Writes into the vectors of the compressor that made it, through a plain reference, so the
    // compressor has to outlive its sessions. The output callback is never called: a test on this
    // double sees what was asked for, not a payload.
    struct Session final : VideoCompressionSession {
        explicit Session(RecordingCompressor& owner) : owner(owner) {}
        void encode(const PixelBuffer&, std::int64_t pts, bool force, const Output&) override {
            owner.frames.push_back({pts, force});
        }
        void setRateLimits(std::int64_t average, std::int64_t max) override { owner.rates.push_back({average, max}); }
        void completeFrames(const Output&) override {}
        RecordingCompressor& owner;
    };
    std::unique_ptr<VideoCompressionSession> makeSession(const CompressionSettings& s) override {
        settings.push_back(s);
        return std::make_unique<Session>(*this);
    }
    std::vector<CompressionSettings> settings;
    std::vector<std::pair<std::int64_t, bool>> frames;
    std::vector<std::pair<std::int64_t, std::int64_t>> rates;
};

// A moving test picture, so the encoder has something to code.
std::shared_ptr<PixelBuffer> pattern(int width, int height, int step) {
    // Four bytes a pixel, the last a constant 0xff. The casts wrap at 256, so the first channel is
    // a ramp that moves four levels a step: x = 250 at step 2 gives 258, stored as 2.
    auto picture = PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = picture->row(y) + x * 4;
            p[0] = std::uint8_t(x + step * 4);
            p[1] = std::uint8_t(y * 2);
            p[2] = std::uint8_t((x ^ y) + step);
            p[3] = 0xff;
        }
    return picture;
}

class H264EncoderRateTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingCompressor> compressor_ = std::make_shared<RecordingCompressor>();
    std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
    H264Encoder encoder_{compressor_, clock_};
};

TEST_F(H264EncoderRateTest, SetsBoundsIntervalKeyframeSpacingAndABitLimitOfTwiceTheRate) {
    // The bounds follow from the start rate: a fifth of it below (1,200,000) and three times it
    // above (18,000,000). With the last argument false, keyframes are three seconds apart, 3 * 30
    // = 90 frames, and adjustments two seconds.
    encoder_.setup(1280, 720, 30, 6'000'000, false);
    EXPECT_EQ(encoder_.minBitrate(), 1'200'000);
    EXPECT_EQ(encoder_.maxBitrate(), 18'000'000);
    EXPECT_EQ(encoder_.adjustInterval(), 2.0);
    ASSERT_EQ(compressor_->settings.size(), 1u);
    EXPECT_EQ(compressor_->settings[0].maxKeyFrameInterval, 90);
    EXPECT_EQ(compressor_->settings[0].maxBitsPerSecond, 12'000'000);
    // With the last argument true the spacing is two seconds, 2 * 15 = 30 frames, and the interval
    // one second. Odd sizes are rounded down to even ones.
    encoder_.setup(641, 361, 15, 3'000'000, true);
    EXPECT_EQ(compressor_->settings[1].maxKeyFrameInterval, 30);
    EXPECT_EQ(compressor_->settings[1].width, 640);
    EXPECT_EQ(compressor_->settings[1].height, 360);
    EXPECT_EQ(encoder_.adjustInterval(), 1.0);
}

TEST_F(H264EncoderRateTest, StampsFramesOnA90kHzClockAndForcesAKeyframeWhenTheCounterRestarts) {
    encoder_.setup(320, 240, 30, 1'000'000, false);
    auto frame = pattern(320, 240, 0);
    // At 30 frames a second one frame lasts 90,000 / 30 = 3,000 ticks. Putting the count back to 0
    // restarts the stamps too, not just the keyframes.
    for (int i = 0; i < 4; ++i) encoder_.encode(*frame);
    encoder_.setFrameCount(0);
    encoder_.encode(*frame);
    std::vector<std::pair<std::int64_t, bool>> expected = {
        {0, true}, {3000, false}, {6000, false}, {9000, false}, {0, true}};
    EXPECT_EQ(compressor_->frames, expected);
    encoder_.invalidate();
    encoder_.encode(*frame);
    EXPECT_EQ(compressor_->frames.size(), 5u);
}

TEST_F(H264EncoderRateTest, RaisesAfterTenSuccessesAndLowersAfterTwoDropsWithinBoundsAndInterval) {
    encoder_.setup(320, 240, 30, 3'000'000, true);
    std::vector<std::int64_t> raised;
    // Ten successes multiply the rate by 1.25 and drop the fraction: 5,859,375 becomes
    // 7,324,218.75, kept as 7,324,218. The next step would be 9,155,272 and is cut to the upper
    // bound, three times the start rate, where the sixth round stays. The first raise needs no
    // wait; later ones need the second added at the end of each round.
    for (int step = 0; step < 6; ++step) {
        for (int i = 0; i < 9; ++i) encoder_.reportSuccess();
        if (step == 0) {
            EXPECT_EQ(encoder_.currentBitrate(), 3'000'000) << "nine successes";
        }
        encoder_.reportSuccess();
        raised.push_back(encoder_.currentBitrate());
        clock_->advance(1s);
    }
    EXPECT_EQ(raised, (std::vector<std::int64_t>{3'750'000, 4'687'500, 5'859'375, 7'324'218, 9'000'000, 9'000'000}));

    std::vector<std::int64_t> lowered;
    // Two drops in a row multiply the rate by 0.75, again without the fraction: 3,796,875 becomes
    // 2,847,656. Seven rounds end at 1,201,354, still above the lower bound of 600,000.
    for (int step = 0; step < 7; ++step) {
        encoder_.reportDrop();
        encoder_.reportSuccess();  // resets the drop count
        encoder_.reportDrop();
        encoder_.reportDrop();
        lowered.push_back(encoder_.currentBitrate());
        clock_->advance(1s);
    }
    EXPECT_EQ(lowered,
              (std::vector<std::int64_t>{6'750'000, 5'062'500, 3'796'875, 2'847'656, 2'135'742, 1'601'806, 1'201'354}));
    EXPECT_EQ(compressor_->rates.back(), (std::pair<std::int64_t, std::int64_t>{1'201'354, 2'402'708}));
}

TEST_F(H264EncoderRateTest, ACountPastItsThresholdAdjustsAtOnceOnceTheIntervalHasPassed) {
    encoder_.setup(320, 240, 30, 1'000'000, false);
    // The first pair acts at once, as no adjustment came before it. The second pair falls inside
    // the two-second interval, so the rate holds but the drops stay counted. At two seconds a
    // single further drop takes the count to three, past the threshold of two, and 750,000 * 0.75
    // = 562,500 follows.
    encoder_.reportDrop();
    encoder_.reportDrop();
    EXPECT_EQ(encoder_.currentBitrate(), 750'000);
    clock_->advance(1s);
    encoder_.reportDrop();
    encoder_.reportDrop();
    EXPECT_EQ(encoder_.currentBitrate(), 750'000);
    clock_->advance(1s);
    encoder_.reportDrop();
    EXPECT_EQ(encoder_.currentBitrate(), 562'500);
    auto calls = compressor_->rates.size();
    encoder_.setBitrate(562'500);
    EXPECT_EQ(compressor_->rates.size(), calls);
}

TEST(H264EncoderPayload, LaysOutFlagParameterSetsAndStartCodedUnitsAndStopsAtABadLength) {
    Bytes sps = {0x67, 1, 2}, pps = {0x68, 3};
    // Three units, each behind a four-byte big-endian length: two bytes, then one, then a claim of
    // nine with a single byte left. The first two are kept and the last is left out of the result.
    Bytes data = {0, 0, 0, 2, 0x65, 9, 0, 0, 0, 1, 0x41, 0, 0, 0, 9, 1};
    CompressedSample key{true, ByteView(sps), ByteView(pps), ByteView(data)};
    Bytes expectedKey = {1, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41};
    EXPECT_EQ(H264Encoder::buildPayload(key), expectedKey);
    // The first six bytes hold just the first unit. With the key flag false the parameter sets are
    // left out, although the sample carries them.
    CompressedSample delta{false, ByteView(sps), ByteView(pps), ByteView(data).first(6)};
    EXPECT_EQ(H264Encoder::buildPayload(delta), (Bytes{0, 0, 0, 0, 1, 0x65, 9}));
    CompressedSample empty{true, std::nullopt, std::nullopt, ByteView()};
    EXPECT_FALSE(H264Encoder::buildPayload(empty));
}

// Real x264: the payloads, stripped of their flag byte, form an Annex-B
// stream that ffprobe decodes at the encoder's size.
TEST(H264EncoderX264, EncodesADecodableMainProfileStreamWithKeyframesOnScheduleAndOnRequest) {
    H264Encoder encoder(std::make_shared<X264Compressor>(), std::make_shared<testing::ManualClock>());
    std::vector<Bytes> payloads;
    encoder.setOnEncodedFrame([&](Bytes payload) { payloads.push_back(std::move(payload)); });
    encoder.setup(321, 241, 10, 800'000, false);
    ASSERT_TRUE(encoder.hasSession());
    for (int i = 0; i < 40; ++i) {
        // The restart comes five frames after the scheduled keyframe at 3 * 10 = 30, so a keyframe
        // at 35 can come only from the request. The rate change at 20 must not add one.
        if (i == 35) encoder.setFrameCount(0);
        if (i == 20) encoder.setBitrate(400'000);
        encoder.encode(*pattern(321, 241, i));
    }
    encoder.invalidate();
    ASSERT_EQ(payloads.size(), 40u);
    std::vector<int> keyframes;
    for (int i = 0; i < 40; ++i) {
        ASSERT_GE(payloads[i].size(), 6u);
        if (payloads[i][0] == 1) {
            keyframes.push_back(i);
            // SPS first, then PPS, each with its start code.
            EXPECT_EQ(Bytes(payloads[i].begin() + 1, payloads[i].begin() + 6), (Bytes{0, 0, 0, 1, 0x67}));
        } else {
            EXPECT_EQ(Bytes(payloads[i].begin(), payloads[i].begin() + 5), (Bytes{0, 0, 0, 0, 1}));
        }
    }
    EXPECT_EQ(keyframes, (std::vector<int>{0, 30, 35}));

    testing::TempFolder folder;
    auto path = folder.path() / "stream.h264";
    {
        // The inner block closes the file before ffprobe opens it; otherwise the end of the stream
        // could still sit in the buffer.
        std::ofstream out(path, std::ios::binary);
        for (auto& payload : payloads) out.write(reinterpret_cast<const char*>(payload.data() + 1), payload.size() - 1);
    }
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe is not installed";
    // With -count_frames ffprobe decodes the stream to count it, so 40 read frames means that none
    // of the payloads was lost or unreadable.
    std::string command =
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=width,height,profile,nb_read_frames -of default=noprint_wrappers=1 '" +
        path.string() + "'";
    std::string output;
    if (FILE* probe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, probe)) output += buffer;
        ::pclose(probe);
    }
    EXPECT_NE(output.find("width=320"), std::string::npos) << output;
    EXPECT_NE(output.find("height=240"), std::string::npos) << output;
    EXPECT_NE(output.find("profile=Main"), std::string::npos) << output;
    EXPECT_NE(output.find("nb_read_frames=40"), std::string::npos) << output;
}

// Real x264 on a noisy picture, which takes every bit it is given: the bytes
// produced in each phase follow the relay's lowering steps and a raise.
TEST(H264EncoderX264, TheBitsProducedFollowEveryRateChange) {
    constexpr int kFps = 15;
    constexpr int kFramesPerPhase = 3 * kFps;
    // Large enough that noise needs more than the highest rate.
    constexpr int kWidth = 640;
    constexpr int kHeight = 480;
    H264Encoder encoder(std::make_shared<X264Compressor>(), std::make_shared<testing::ManualClock>());
    std::size_t bytes = 0;
    encoder.setOnEncodedFrame([&](Bytes payload) { bytes += payload.size(); });
    encoder.setup(kWidth, kHeight, kFps, 3'000'000, true);
    ASSERT_TRUE(encoder.hasSession());
    std::uint32_t seed = 1;
    auto noise = PixelBuffer::make(kWidth, kHeight);
    auto encodePhase = [&] {
        bytes = 0;
        for (int frame = 0; frame < kFramesPerPhase; ++frame) {
            for (int y = 0; y < kHeight; ++y) {
                auto* row = noise->row(y);
                for (int x = 0; x < kWidth * 4; ++x) {
                    // A linear congruential generator on an unsigned type, where overflow wraps by
                    // definition. The byte comes from bits 16 to 23, because the lowest bits of
                    // such a generator repeat after short periods. The seed carries on from frame
                    // to frame, so pictures differ while each run sees the same noise.
                    seed = seed * 1103515245u + 12345u;
                    row[x] = std::uint8_t(seed >> 16);
                }
            }
            encoder.encode(*noise);
        }
        // Multiplied in 64 bits before dividing: 1,125,000 bytes * 8 * 15 / 45 gives 3,000,000
        // bits a second.
        return std::int64_t(bytes) * 8 * kFps / kFramesPerPhase;
    };
    encodePhase();  // the rate control learns the picture
    // Four steps down by a quarter, then a jump to the upper bound of three times the start rate.
    // At 3,000,000 the output may lie between 2,250,000 and 3,750,000.
    for (std::int64_t rate : {3'000'000, 2'250'000, 1'687'500, 1'265'625, 949'218, 9'000'000}) {
        encoder.setBitrate(rate);
        auto produced = encodePhase();
        EXPECT_GT(produced, rate * 3 / 4) << rate;
        EXPECT_LT(produced, rate * 5 / 4) << rate;
    }
}

}  // namespace
}  // namespace bexil::stream
