#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace bexil {

// Leaves new bytes uninitialised, so a buffer that is written whole right
// away is not cleared first.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// One captured picture: 32-bit pixels in B, G, R, A byte order, rows top
// to bottom. Shared read-only once made, so a frame goes to the encoder and
// stays the latest frame without a copy.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> bgra;
    // When the picture was read from the screen; unset for made pictures.
    std::chrono::steady_clock::time_point capturedAt{};

    // All pixels black and transparent.
    static std::shared_ptr<PixelBuffer> make(int width, int height) {
        auto buffer = makeForOverwrite(width, height);
        buffer->bgra.assign(buffer->bgra.size(), 0);
        return buffer;
    }
    // Pixels left undefined, for a caller that writes every one of them.
    static std::shared_ptr<PixelBuffer> makeForOverwrite(int width, int height) {
        auto buffer = std::make_shared<PixelBuffer>();
        buffer->width = width;
        buffer->height = height;
        buffer->bytesPerRow = width * 4;
        buffer->bgra.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        return buffer;
    }

    const std::uint8_t* row(int y) const { return bgra.data() + static_cast<std::size_t>(y) * bytesPerRow; }
    std::uint8_t* row(int y) { return bgra.data() + static_cast<std::size_t>(y) * bytesPerRow; }
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace bexil
