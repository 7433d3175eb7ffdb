#pragma once

#include <cstdint>

#include "platform/PixelBuffer.hpp"

namespace bexil {

// Planar 4:2:0 destination of even width and height.
struct I420Planes {
    int width = 0;
    int height = 0;
    std::uint8_t* y = nullptr;
    int yStride = 0;
    std::uint8_t* u = nullptr;
    int uStride = 0;
    std::uint8_t* v = nullptr;
    int vStride = 0;
};

// BT.601 limited-range conversion; a source of another size is scaled to
// the destination by nearest neighbour, so odd sizes and cropped frames fit.
void convertBgraToI420(const PixelBuffer& source, const I420Planes& destination);

}  // namespace bexil
