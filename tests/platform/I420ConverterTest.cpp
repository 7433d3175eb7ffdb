/*
 * Checks the BGRA to I420 conversion against a plain recomputation of each sample. Planes supplies
 * destination memory filled with a marker value, noise() makes a repeatable source picture, and
 * expectMatchesFormulas() walks the result and works out what each luma and chroma sample should
 * be. Sizes, strides and scaling vary between the tests, while the expected values come from the
 * same formulas.
 */
#include "platform/I420Converter.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace bexil {
namespace {

// The BT.601 limited-range formulas, one sample at a time.
int luma(const std::uint8_t* p) { return ((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16; }

// The chroma planes have half the width and height, and padding is added to each row of all three.
// With 18x6 and padding 3, y holds 21 * 6 = 126 bytes and u and v hold 12 * 3 = 36 each. The view
// points into the vectors, so a copied Planes would still refer to the original's memory.
struct Planes {
    std::vector<std::uint8_t> y, u, v;
    I420Planes view;
    Planes(int width, int height, int padding)
        : y(std::size_t((width + padding) * height), 0xAA),
          u(std::size_t((width / 2 + padding) * (height / 2)), 0xAA),
          v(std::size_t((width / 2 + padding) * (height / 2)), 0xAA) {
        view = {width, height, y.data(), width + padding, u.data(), width / 2 + padding, v.data(), width / 2 + padding};
    }
};

// The seed fixes the content, so a failure can be repeated. About one byte in five is forced to 0
// or 255.
std::shared_ptr<PixelBuffer> noise(int width, int height, unsigned seed) {
    auto picture = PixelBuffer::make(width, height);
    std::mt19937 random(seed);
    // Extremes are common, so saturation and rounding at both ends show.
    std::uniform_int_distribution<int> pick(0, 9);
    for (auto& byte : picture->bgra) {
        int choice = pick(random);
        byte = choice == 0 ? 0 : choice == 1 ? 255 : std::uint8_t(random());
    }
    return picture;
}

// ASSERT leaves this helper at the first wrong sample, so a bad picture gives one message instead
// of thousands.
void expectMatchesFormulas(const PixelBuffer& source, const Planes& out) {
    const auto& view = out.view;
    for (int y = 0; y < view.height; ++y) {
        // Nearest neighbour by integer division: with 23 source rows and 10 in the view, row 9
        // reads 9 * 23 / 10 = 20. The product is taken in 64 bits so that it cannot overflow an
        // int.
        const auto* row = source.row(int(std::int64_t(y) * source.height / view.height));
        for (int x = 0; x < view.width; ++x) {
            // The division comes before the factor 4, so the offset falls on a whole pixel: column
            // 15 of 16 from a width of 37 gives pixel 34, byte 136.
            const auto* p = row + std::int64_t(x) * source.width / view.width * 4;
            ASSERT_EQ(view.y[y * view.yStride + x], luma(p)) << "luma at " << x << "," << y;
        }
    }
    for (int y = 0; y < view.height / 2; ++y)
        for (int x = 0; x < view.width / 2; ++x) {
            // Sums the 2x2 block in the source's byte order: blue, green, red.
            int sum[3] = {0, 0, 0};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    int sy = int(std::int64_t(2 * y + dy) * source.height / view.height);
                    int sx = int(std::int64_t(2 * x + dx) * source.width / view.width);
                    for (int c = 0; c < 3; ++c) sum[c] += source.row(sy)[sx * 4 + c];
                }
            // Adding 2 rounds the average to nearest: a sum of 6 gives 2, not 1.
            int b = (sum[0] + 2) / 4, g = (sum[1] + 2) / 4, r = (sum[2] + 2) / 4;
            // The sum may be negative, and the shift then rounds down. Pure blue gives 112 + 128 =
            // 240, pure yellow -112 + 128 = 16.
            ASSERT_EQ(view.u[y * view.uStride + x], ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128)
                << "blue difference at " << x << "," << y;
            ASSERT_EQ(view.v[y * view.vStride + x], ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)
                << "red difference at " << x << "," << y;
        }
}

TEST(I420ConverterTest, EverySampleFollowsTheFormulasWhateverTheWidthAndStride) {
    // Widths around the converter's blocks of sixteen, padded and unpadded
    // destination rows.
    struct Case {
        int width, height, padding;
    };
    for (auto [width, height, padding] : {Case{2, 2, 0}, Case{14, 4, 0}, Case{16, 2, 0}, Case{18, 6, 3}, Case{32, 4, 0},
                                          Case{46, 8, 5}, Case{1920, 4, 0}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height << " +" << padding);
        auto source = noise(width, height, unsigned(width * 31 + height));
        Planes out(width, height, padding);
        convertBgraToI420(*source, out.view);
        expectMatchesFormulas(*source, out);
        // The padding past each row is left alone.
        if (padding) {
            // The first byte after the first row must still hold the fill value.
            EXPECT_EQ(out.y[std::size_t(width)], 0xAA);
        }
    }
}

TEST(I420ConverterTest, ASourceOfAnotherSizeIsSampledByNearestNeighbour) {
    // The first size is shrunk to 16x10, the second enlarged.
    for (auto [width, height] : {std::pair{37, 23}, std::pair{9, 5}}) {
        auto source = noise(width, height, 7);
        Planes out(16, 10, 0);
        convertBgraToI420(*source, out.view);
        expectMatchesFormulas(*source, out);
    }
}

TEST(I420ConverterTest, AnEmptySourceGivesBlack) {
    PixelBuffer empty;
    Planes out(4, 2, 0);
    convertBgraToI420(empty, out.view);
    // In limited range black is luma 16 with both chroma values at 128, not all zeros.
    EXPECT_EQ(out.y, std::vector<std::uint8_t>(8, 16));
    EXPECT_EQ(out.u, std::vector<std::uint8_t>(2, 128));
    EXPECT_EQ(out.v, std::vector<std::uint8_t>(2, 128));
}

}  // namespace
}  // namespace bexil
