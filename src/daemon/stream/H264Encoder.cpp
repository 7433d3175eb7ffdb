#include "daemon/stream/H264Encoder.hpp"

#include <algorithm>
#include <chrono>

namespace bexil::stream {

namespace {
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

void appendUnit(Bytes& out, ByteView unit) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), unit.begin(), unit.end());
}
}  // namespace

H264Encoder::H264Encoder(std::shared_ptr<VideoCompressor> compressor, std::shared_ptr<Clock> clock)
    : compressor_(std::move(compressor)), clock_(std::move(clock)) {}

H264Encoder::~H264Encoder() { invalidate(); }

void H264Encoder::setup(int width, int height, int fps, std::int64_t bitrate, bool isRelay) {
    fps = std::max(1, fps);
    {
        std::lock_guard lock(rateMutex_);
        targetBitrate_ = currentBitrate_ = bitrate;
        minBitrate_ = bitrate / 5;
        maxBitrate_ = bitrate * 3;
        adjustInterval_ = isRelay ? 1.0 : 2.0;
        consecutiveDrops_ = consecutiveSuccess_ = 0;
    }
    std::lock_guard lock(sessionMutex_);
    // 4:2:0 needs even sides: an odd window loses its last column or row.
    width_ = width & ~1;
    height_ = height & ~1;
    currentFps_ = fps;
    maxKeyFrameInterval_ = isRelay ? fps * 2 : fps * 3;
    session_.reset();
    CompressionSettings settings;
    settings.width = width_;
    settings.height = height_;
    settings.framesPerSecond = fps;
    settings.averageBitRate = bitrate;
    settings.maxBitsPerSecond = dataRateLimit(bitrate);
    settings.maxKeyFrameInterval = maxKeyFrameInterval_;
    session_ = compressor_->makeSession(settings);
    frameCount_ = 0;
}

void H264Encoder::encode(const PixelBuffer& frame) {
    std::optional<Bytes> payload;
    {
        std::lock_guard lock(sessionMutex_);
        if (!session_) return;
        std::int64_t pts = frameCount_.load();
        bool forceKeyFrame = pts == 0;
        frameCount_.store(pts + 90000 / currentFps_);
        session_->encode(frame, pts, forceKeyFrame,
                         [&](const CompressedSample& sample) { payload = buildPayload(sample); });
    }
    deliver(std::move(payload));
}

void H264Encoder::deliver(std::optional<Bytes> payload) {
    if (!payload) return;
    std::shared_ptr<const EncodedFrameHandler> handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = onEncodedFrame_;
    }
    if (handler) (*handler)(std::move(*payload));
}

void H264Encoder::handleEncodedSample(const CompressedSample& sample) { deliver(buildPayload(sample)); }

std::optional<Bytes> H264Encoder::buildPayload(const CompressedSample& sample) {
    if (!sample.data.data() || sample.data.empty()) return std::nullopt;
    ByteView data = sample.data;
    Bytes payload;
    payload.reserve(data.size() + 128);
    payload.push_back(sample.keyframe ? 1 : 0);
    if (sample.keyframe) {
        if (sample.sequenceParameterSet && sample.sequenceParameterSet->data())
            appendUnit(payload, *sample.sequenceParameterSet);
        if (sample.pictureParameterSet && sample.pictureParameterSet->data())
            appendUnit(payload, *sample.pictureParameterSet);
    }
    std::size_t offset = 0;
    while (data.size() > 4 && offset < data.size() - 4) {
        std::uint32_t length = (std::uint32_t(data[offset]) << 24) | (std::uint32_t(data[offset + 1]) << 16) |
                               (std::uint32_t(data[offset + 2]) << 8) | std::uint32_t(data[offset + 3]);
        // A zero or overlong length ends the walk; what came before still goes.
        if (length == 0 || length > data.size() - offset - 4) break;
        appendUnit(payload, data.subspan(offset + 4, length));
        offset += 4 + length;
    }
    return payload;
}

bool H264Encoder::intervalPassed(Clock::TimePoint now) const {
    if (!lastAdjustTime_) return true;
    return std::chrono::duration<double>(now - *lastAdjustTime_).count() >= adjustInterval_;
}

void H264Encoder::reportSuccess() {
    std::lock_guard lock(rateMutex_);
    auto now = clock_->now();
    consecutiveDrops_ = 0;
    ++consecutiveSuccess_;
    if (consecutiveSuccess_ >= 10 && intervalPassed(now) && currentBitrate_ < maxBitrate_) {
        applyBitrate(std::min(maxBitrate_, currentBitrate_ * 5 / 4));
        lastAdjustTime_ = now;
        consecutiveSuccess_ = 0;
    }
}

void H264Encoder::reportDrop() {
    std::lock_guard lock(rateMutex_);
    auto now = clock_->now();
    consecutiveSuccess_ = 0;
    ++consecutiveDrops_;
    if (consecutiveDrops_ >= 2 && intervalPassed(now) && currentBitrate_ > minBitrate_) {
        applyBitrate(std::max(minBitrate_, currentBitrate_ * 3 / 4));
        lastAdjustTime_ = now;
        consecutiveDrops_ = 0;
    }
}

void H264Encoder::setBitrate(std::int64_t bitrate) {
    std::lock_guard lock(rateMutex_);
    applyBitrate(bitrate);
}

void H264Encoder::applyBitrate(std::int64_t bitrate) {
    std::lock_guard lock(sessionMutex_);
    if (!session_ || bitrate == currentBitrate_) return;
    currentBitrate_ = bitrate;
    session_->setRateLimits(bitrate, dataRateLimit(bitrate));
}

std::int64_t H264Encoder::currentBitrate() const {
    std::lock_guard lock(rateMutex_);
    return currentBitrate_;
}

bool H264Encoder::hasSession() const {
    std::lock_guard lock(sessionMutex_);
    return session_ != nullptr;
}

void H264Encoder::invalidate() {
    std::vector<Bytes> pending;
    {
        std::lock_guard lock(sessionMutex_);
        if (session_) {
            session_->completeFrames([&](const CompressedSample& sample) {
                if (auto payload = buildPayload(sample)) pending.push_back(std::move(*payload));
            });
            session_.reset();
        }
        frameCount_ = 0;
    }
    for (auto& payload : pending) deliver(std::move(payload));
}

void H264Encoder::setOnEncodedFrame(EncodedFrameHandler handler) {
    auto shared = handler ? std::make_shared<const EncodedFrameHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(handlerMutex_);
    onEncodedFrame_ = std::move(shared);
}

}  // namespace bexil::stream
