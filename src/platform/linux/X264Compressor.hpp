#pragma once

#include "platform/VideoCompressor.hpp"

namespace bexil {

// H.264 through libx264: zerolatency tune, main profile, no B-frames, ABR
// with a one-second VBV so that rate changes apply through reconfiguration.
// Frames are converted from BGRA to I420 by our own converter.
class X264Compressor final : public VideoCompressor {
public:
    std::unique_ptr<VideoCompressionSession> makeSession(const CompressionSettings& settings) override;
};

}  // namespace bexil
