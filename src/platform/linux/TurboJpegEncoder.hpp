#pragma once

#include "platform/JpegEncoder.hpp"

namespace bexil {

// JPEG through libjpeg-turbo; the compression factor 0…1 becomes its
// quality 1…100.
class TurboJpegEncoder final : public JpegEncoder {
public:
    std::optional<Bytes> encode(const PixelBuffer& picture, double quality) override;
};

}  // namespace bexil
