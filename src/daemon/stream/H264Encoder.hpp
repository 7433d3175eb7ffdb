#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Clock.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/VideoCompressor.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil::stream {

// What a frame sender tells the encoder of the link.
class BitrateFeedback {
public:
    virtual ~BitrateFeedback() = default;
    virtual void reportSuccess() = 0;
    virtual void reportDrop() = 0;
    // The receiver lost a frame: the next one is a keyframe.
    virtual void requestKeyFrame() = 0;
};

// Turns captured frames into H.264 payloads (a keyframe flag byte, then an
// Annex-B stream that carries SPS and PPS on every keyframe) and adapts its
// bit rate to what the sender reports. encode() runs on the capture thread,
// the reports on the sender's threads; the counters and the session have
// locks of their own, and the payload goes out after both are released.
class H264Encoder final : public BitrateFeedback {
public:
    using EncodedFrameHandler = std::function<void(Bytes)>;

    H264Encoder(std::shared_ptr<VideoCompressor> compressor, std::shared_ptr<Clock> clock);
    ~H264Encoder() override;

    void setup(int width, int height, int fps, std::int64_t bitrate, bool isRelay);
    void encode(const PixelBuffer& frame);
    void reportSuccess() override;
    void reportDrop() override;
    void requestKeyFrame() override { setFrameCount(0); }
    void setBitrate(std::int64_t bitrate);
    void handleEncodedSample(const CompressedSample& sample);
    void invalidate();

    void setOnEncodedFrame(EncodedFrameHandler handler);

    // The 90 kHz presentation counter; setting it to 0 makes the next frame
    // a keyframe.
    std::int64_t frameCount() const noexcept { return frameCount_.load(); }
    void setFrameCount(std::int64_t value) noexcept { frameCount_.store(value); }

    bool hasSession() const;
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    int currentFps() const noexcept { return currentFps_; }
    std::int64_t targetBitrate() const noexcept { return targetBitrate_; }
    std::int64_t currentBitrate() const;
    std::int64_t minBitrate() const noexcept { return minBitrate_; }
    std::int64_t maxBitrate() const noexcept { return maxBitrate_; }
    double adjustInterval() const noexcept { return adjustInterval_; }
    int maxKeyFrameInterval() const noexcept { return maxKeyFrameInterval_; }

    // The payload of one compressed frame; none when the sample has no data.
    static std::optional<Bytes> buildPayload(const CompressedSample& sample);
    // At most this many bits in any second: twice the average rate.
    static std::int64_t dataRateLimit(std::int64_t bitrate) { return 2 * bitrate; }

private:
    bool intervalPassed(Clock::TimePoint now) const;
    void applyBitrate(std::int64_t bitrate);
    void deliver(std::optional<Bytes> payload);

    std::shared_ptr<VideoCompressor> compressor_;
    std::shared_ptr<Clock> clock_;

    mutable std::mutex sessionMutex_;
    std::unique_ptr<VideoCompressionSession> session_;
    int width_ = 0;
    int height_ = 0;
    std::atomic<std::int64_t> frameCount_{0};
    int currentFps_ = 15;
    int maxKeyFrameInterval_ = 0;

    std::mutex handlerMutex_;
    std::shared_ptr<const EncodedFrameHandler> onEncodedFrame_;

    mutable std::mutex rateMutex_;
    std::int64_t targetBitrate_ = 1'500'000;
    std::int64_t currentBitrate_ = 1'500'000;
    std::int64_t minBitrate_ = 300'000;
    std::int64_t maxBitrate_ = 6'000'000;
    int consecutiveDrops_ = 0;
    int consecutiveSuccess_ = 0;
    std::optional<Clock::TimePoint> lastAdjustTime_;
    double adjustInterval_ = 2.0;
};

}  // namespace bexil::stream
