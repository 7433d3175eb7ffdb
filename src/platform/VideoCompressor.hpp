#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/PixelBuffer.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil {

struct CompressionSettings {
    int width = 0;
    int height = 0;
    int framesPerSecond = 15;
    std::int64_t averageBitRate = 0;
    // At most this many bits in any one-second span.
    std::int64_t maxBitsPerSecond = 0;
    int maxKeyFrameInterval = 0;
};

// One compressed frame as the session hands it out. `data` holds NAL units,
// each behind a four-byte big-endian length; the parameter sets of the
// stream's format come separately.
struct CompressedSample {
    bool keyframe = false;
    std::optional<ByteView> sequenceParameterSet;
    std::optional<ByteView> pictureParameterSet;
    ByteView data;
};

// A low-latency H.264 session: main profile, no frame reordering, no frame
// delay. Not thread-safe; its owner serialises the calls.
class VideoCompressionSession {
public:
    using Output = std::function<void(const CompressedSample&)>;

    virtual ~VideoCompressionSession() = default;

    // Frames of another size are fitted to the session's size. `output` is
    // called once the frame is compressed (not at all when that fails), and
    // the sample's bytes live only during that call.
    virtual void encode(const PixelBuffer& frame, std::int64_t presentationTime90kHz, bool forceKeyFrame,
                        const Output& output) = 0;
    virtual void setRateLimits(std::int64_t averageBitRate, std::int64_t maxBitsPerSecond) = 0;
    // Emits every frame still held inside the session.
    virtual void completeFrames(const Output& output) = 0;
};

class VideoCompressor {
public:
    virtual ~VideoCompressor() = default;
    // Null when the session cannot be made.
    virtual std::unique_ptr<VideoCompressionSession> makeSession(const CompressionSettings& settings) = 0;
};

}  // namespace bexil
