/*
 * Turns rows of four-byte pixels, blue first, into a full-size luma plane and two chroma planes of
 * half the width and height, two rows at a time. convertBgraToI420 chooses the path: plain black
 * for an empty source, convertSameSize for equal sizes, index tables otherwise. In the same-size
 * path convertRowPairVector takes the columns it can and convertQuad finishes the row pair, so
 * both must round identically or the two regions would differ.
 */
#include "platform/I420Converter.hpp"

#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bexil {

namespace {

// The weights are scaled by 256 and 128 rounds to nearest. White gives 56228 >> 8 = 219, plus 16 =
// 235; black gives 16, so the result never leaves 16 to 235.
inline std::uint8_t lumaOf(int r, int g, int b) {
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
// The weights add up to zero, so any grey lands on 128. Pure blue gives 28688 >> 8 = 112, hence
// 240; pure yellow gives -28432 >> 8 = -112, hence 16. The shift rounds down, which a division by
// 256 would not do for negative sums.
inline std::uint8_t blueDifferenceOf(int r, int g, int b) {
    return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t redDifferenceOf(int r, int g, int b) {
    return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Maps each destination position to a source position, rounding down: 4 positions over 6 source
// pixels give 0, 1, 3, 4. The result stays below sourceSize, and the 64-bit product cannot
// overflow for large sizes.
std::vector<int> sourceIndexes(int destinationSize, int sourceSize) {
    std::vector<int> indexes(static_cast<std::size_t>(destinationSize));
    for (int i = 0; i < destinationSize; ++i)
        indexes[static_cast<std::size_t>(i)] =
            static_cast<int>(static_cast<std::int64_t>(i) * sourceSize / destinationSize);
    return indexes;
}

// One 2 × 2 block: four luma samples and the chroma of their average.
inline void convertQuad(const std::uint8_t* const quad[4], std::uint8_t* lumaTop, std::uint8_t* lumaBottom,
                        std::uint8_t* u, std::uint8_t* v) {
    int r = 0, g = 0, b = 0;
    for (int i = 0; i < 4; ++i) {
        b += quad[i][0];
        g += quad[i][1];
        r += quad[i][2];
    }
    lumaTop[0] = lumaOf(quad[0][2], quad[0][1], quad[0][0]);
    lumaTop[1] = lumaOf(quad[1][2], quad[1][1], quad[1][0]);
    lumaBottom[0] = lumaOf(quad[2][2], quad[2][1], quad[2][0]);
    lumaBottom[1] = lumaOf(quad[3][2], quad[3][1], quad[3][0]);
    // Adding 2 rounds the average to nearest: 10, 10, 11, 11 sum to 42 and give 11 instead of 10.
    // averageOf must keep the same rounding.
    r = (r + 2) / 4;
    g = (g + 2) / 4;
    b = (b + 2) / 4;
    *u = blueDifferenceOf(r, g, b);
    *v = redDifferenceOf(r, g, b);
}

#if defined(__SSE2__)
// Sixteen pixels of a row pair at a time, with the same integer arithmetic
// as the scalar code: every intermediate fits 16 bits (luma unsigned, the
// colour differences signed).
struct Channels {
    __m128i b, g, r;  // eight pixels, 16 bits each
};

// Reads 32 bytes, eight pixels, with no alignment needed. Each pixel is a little-endian 32-bit
// lane, so shifts of 0, 8 and 16 bring blue, green and red to the low byte, and the mask drops the
// rest. Values up to 255 pass the signed pack unchanged.
inline Channels channelsOf(const std::uint8_t* pixels) {
    const __m128i low = _mm_set1_epi32(0xff);
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
    __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16));
    auto pick = [&](int shift) {
        return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(first, shift), low),
                               _mm_and_si128(_mm_srli_epi32(second, shift), low));
    };
    return {pick(0), pick(8), pick(16)};
}

inline __m128i lumaOf(const Channels& c) {
    __m128i sum = _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)), _mm_mullo_epi16(c.g, _mm_set1_epi16(129))),
        _mm_add_epi16(_mm_mullo_epi16(c.b, _mm_set1_epi16(25)), _mm_set1_epi16(128)));
    // The shift has to be the logical one: the sum reaches 56228 for white, which a signed 16-bit
    // lane would read as negative.
    return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// Sums of horizontal neighbours over both rows of eight pixels: four sums.
inline __m128i pairSums(__m128i top, __m128i bottom) {
    // Multiplying by one makes madd add neighbouring lanes into 32 bits, so each result is the sum
    // of one 2 × 2 block, at most 1020.
    const __m128i ones = _mm_set1_epi16(1);
    return _mm_add_epi32(_mm_madd_epi16(top, ones), _mm_madd_epi16(bottom, ones));
}

inline __m128i averageOf(__m128i sumsLeft, __m128i sumsRight) {
    const __m128i two = _mm_set1_epi32(2);
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(sumsLeft, two), 2),
                           _mm_srai_epi32(_mm_add_epi32(sumsRight, two), 2));
}

inline __m128i differenceOf(__m128i r, __m128i g, __m128i b, short cr, short cg, short cb) {
    __m128i sum =
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(cr)), _mm_mullo_epi16(g, _mm_set1_epi16(cg))),
                      _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(cb)), _mm_set1_epi16(128)));
    // Here the shift is arithmetic, since sums run from -28432 to 28688 and must keep their sign.
    return _mm_add_epi16(_mm_srai_epi16(sum, 8), _mm_set1_epi16(128));
}

// Converts the first multiple of 16 columns; returns how many.
int convertRowPairVector(const std::uint8_t* top, const std::uint8_t* bottom, int width, std::uint8_t* lumaTop,
                         std::uint8_t* lumaBottom, std::uint8_t* u, std::uint8_t* v) {
    int x = 0;
    // Only full groups of 16 are taken, so nothing is read or written beyond the row. A width of
    // 40 converts 32 columns here and leaves 8 to the caller.
    for (; x + 16 <= width; x += 16) {
        Channels topLeft = channelsOf(top + x * 4), topRight = channelsOf(top + x * 4 + 32);
        Channels bottomLeft = channelsOf(bottom + x * 4), bottomRight = channelsOf(bottom + x * 4 + 32);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaTop + x), _mm_packus_epi16(lumaOf(topLeft), lumaOf(topRight)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaBottom + x),
                         _mm_packus_epi16(lumaOf(bottomLeft), lumaOf(bottomRight)));
        __m128i b = averageOf(pairSums(topLeft.b, bottomLeft.b), pairSums(topRight.b, bottomRight.b));
        __m128i g = averageOf(pairSums(topLeft.g, bottomLeft.g), pairSums(topRight.g, bottomRight.g));
        __m128i r = averageOf(pairSums(topLeft.r, bottomLeft.r), pairSums(topRight.r, bottomRight.r));
        __m128i blue = differenceOf(r, g, b, -38, -74, 112);
        __m128i red = differenceOf(r, g, b, 112, -94, -18);
        // Sixteen columns yield eight chroma bytes. The pack fills both halves with the same bytes
        // and only the lower half is stored, so the write ends at u + x / 2 + 8.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(blue, blue));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(red, red));
    }
    return x;
}
#else
// Without SSE2 it reports no columns done, and the caller's scalar loop converts the whole row
// pair.
int convertRowPairVector(const std::uint8_t*, const std::uint8_t*, int, std::uint8_t*, std::uint8_t*, std::uint8_t*,
                         std::uint8_t*) {
    return 0;
}
#endif

// A source of the destination's size: no index tables, whole rows at once.
void convertSameSize(const PixelBuffer& source, const I420Planes& out) {
    // Each step uses rows y and y + 1, which relies on an even height; the chroma row is y / 2.
    for (int y = 0; y < out.height; y += 2) {
        const std::uint8_t* top = source.row(y);
        const std::uint8_t* bottom = source.row(y + 1);
        std::uint8_t* lumaTop = out.y + y * out.yStride;
        std::uint8_t* lumaBottom = lumaTop + out.yStride;
        std::uint8_t* u = out.u + (y / 2) * out.uStride;
        std::uint8_t* v = out.v + (y / 2) * out.vStride;
        int x = convertRowPairVector(top, bottom, out.width, lumaTop, lumaBottom, u, v);
        // Continues where the vector part stopped. That is a multiple of 16, so x is even and x /
        // 2 is the matching chroma column.
        for (; x < out.width; x += 2) {
            const std::uint8_t* quad[4] = {top + x * 4, top + x * 4 + 4, bottom + x * 4, bottom + x * 4 + 4};
            convertQuad(quad, lumaTop + x, lumaBottom + x, u + x / 2, v + x / 2);
        }
    }
}

}  // namespace

void convertBgraToI420(const PixelBuffer& source, const I420Planes& out) {
    if (out.width <= 0 || out.height <= 0) return;
    if (source.width <= 0 || source.height <= 0) {
        // With no source pixels to sample, the destination is still filled, as black: luma 16 and
        // neutral chroma 128.
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) out.y[y * out.yStride + x] = 16;
        for (int y = 0; y < out.height / 2; ++y)
            for (int x = 0; x < out.width / 2; ++x) out.u[y * out.uStride + x] = out.v[y * out.vStride + x] = 128;
        return;
    }
    if (source.width == out.width && source.height == out.height) return convertSameSize(source, out);
    // The tables are computed once per call, sparing a division per pixel in the loops below.
    auto columns = sourceIndexes(out.width, source.width);
    auto rows = sourceIndexes(out.height, source.height);
    for (int y = 0; y < out.height; y += 2) {
        const std::uint8_t* top = source.row(rows[static_cast<std::size_t>(y)]);
        // The two rows are looked up separately, so they need not be adjacent: enlarging may give
        // the same source row twice, shrinking may skip some. An odd source height therefore needs
        // no special case.
        const std::uint8_t* bottom = source.row(rows[static_cast<std::size_t>(y + 1)]);
        std::uint8_t* lumaTop = out.y + y * out.yStride;
        std::uint8_t* lumaBottom = lumaTop + out.yStride;
        std::uint8_t* u = out.u + (y / 2) * out.uStride;
        std::uint8_t* v = out.v + (y / 2) * out.vStride;
        for (int x = 0; x < out.width; x += 2) {
            // The column index becomes a byte offset, four bytes per pixel.
            int left = columns[static_cast<std::size_t>(x)] * 4;
            int right = columns[static_cast<std::size_t>(x + 1)] * 4;
            const std::uint8_t* quad[4] = {top + left, top + right, bottom + left, bottom + right};
            convertQuad(quad, lumaTop + x, lumaBottom + x, u + x / 2, v + x / 2);
        }
    }
}

}  // namespace bexil
