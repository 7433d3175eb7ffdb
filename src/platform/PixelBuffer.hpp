#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace bexil {

// One captured picture: 32-bit pixels in B, G, R, A byte order, rows top
// to bottom. Shared read-only once made, so a frame goes to the encoder and
// stays the latest frame without a copy.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::vector<std::uint8_t> bgra;

    static std::shared_ptr<PixelBuffer> make(int width, int height) {
        auto buffer = std::make_shared<PixelBuffer>();
        buffer->width = width;
        buffer->height = height;
        buffer->bytesPerRow = width * 4;
        buffer->bgra.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
        return buffer;
    }

    const std::uint8_t* row(int y) const { return bgra.data() + static_cast<std::size_t>(y) * bytesPerRow; }
    std::uint8_t* row(int y) { return bgra.data() + static_cast<std::size_t>(y) * bytesPerRow; }
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace bexil
