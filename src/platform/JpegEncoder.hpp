#pragma once

#include <optional>

#include "platform/PixelBuffer.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil {

class JpegEncoder {
public:
    virtual ~JpegEncoder() = default;
    // Quality is the compression factor from 0 to 1; absent when encoding fails.
    virtual std::optional<Bytes> encode(const PixelBuffer& picture, double quality) = 0;
};

}  // namespace bexil
