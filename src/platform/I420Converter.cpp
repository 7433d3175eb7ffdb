#include "platform/I420Converter.hpp"

#include <vector>

namespace bexil {

namespace {

inline std::uint8_t lumaOf(int r, int g, int b) {
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t blueDifferenceOf(int r, int g, int b) {
    return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t redDifferenceOf(int r, int g, int b) {
    return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

std::vector<int> sourceIndexes(int destinationSize, int sourceSize) {
    std::vector<int> indexes(static_cast<std::size_t>(destinationSize));
    for (int i = 0; i < destinationSize; ++i)
        indexes[static_cast<std::size_t>(i)] =
            static_cast<int>(static_cast<std::int64_t>(i) * sourceSize / destinationSize);
    return indexes;
}

}  // namespace

void convertBgraToI420(const PixelBuffer& source, const I420Planes& out) {
    if (out.width <= 0 || out.height <= 0) return;
    if (source.width <= 0 || source.height <= 0) {
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) out.y[y * out.yStride + x] = 16;
        for (int y = 0; y < out.height / 2; ++y)
            for (int x = 0; x < out.width / 2; ++x) out.u[y * out.uStride + x] = out.v[y * out.vStride + x] = 128;
        return;
    }
    auto columns = sourceIndexes(out.width, source.width);
    auto rows = sourceIndexes(out.height, source.height);
    for (int y = 0; y < out.height; y += 2) {
        const std::uint8_t* top = source.row(rows[static_cast<std::size_t>(y)]);
        const std::uint8_t* bottom = source.row(rows[static_cast<std::size_t>(y + 1)]);
        std::uint8_t* lumaTop = out.y + y * out.yStride;
        std::uint8_t* lumaBottom = lumaTop + out.yStride;
        std::uint8_t* u = out.u + (y / 2) * out.uStride;
        std::uint8_t* v = out.v + (y / 2) * out.vStride;
        for (int x = 0; x < out.width; x += 2) {
            int left = columns[static_cast<std::size_t>(x)] * 4;
            int right = columns[static_cast<std::size_t>(x + 1)] * 4;
            const std::uint8_t* quad[4] = {top + left, top + right, bottom + left, bottom + right};
            int r = 0, g = 0, b = 0;
            for (int i = 0; i < 4; ++i) {
                b += quad[i][0];
                g += quad[i][1];
                r += quad[i][2];
            }
            lumaTop[x] = lumaOf(quad[0][2], quad[0][1], quad[0][0]);
            lumaTop[x + 1] = lumaOf(quad[1][2], quad[1][1], quad[1][0]);
            lumaBottom[x] = lumaOf(quad[2][2], quad[2][1], quad[2][0]);
            lumaBottom[x + 1] = lumaOf(quad[3][2], quad[3][1], quad[3][0]);
            r = (r + 2) / 4;
            g = (g + 2) / 4;
            b = (b + 2) / 4;
            u[x / 2] = blueDifferenceOf(r, g, b);
            v[x / 2] = redDifferenceOf(r, g, b);
        }
    }
}

}  // namespace bexil
