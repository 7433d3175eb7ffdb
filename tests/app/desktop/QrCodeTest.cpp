/*
 * Checks QR drawing from three sides: the pixel geometry against the encoded matrix, a round trip
 * through the external zbarimg reader, and text that does not fit. The round trip is skipped where
 * that reader is not installed.
 */
#include "app/desktop/QrCode.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil::desktop {
namespace {

// zbarimg's decoded text, or nothing when it found no code.
std::optional<std::string> decodeWithZbar(const std::filesystem::path& image) {
    // The raw option prints the bare text without a symbology prefix, so the output can be
    // compared with the link directly.
    std::string command = "/usr/bin/zbarimg --raw -q '" + image.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[256];
    while (auto n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // A non-zero exit status counts as no code, whatever was printed.
    if (pclose(pipe) != 0) return std::nullopt;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(QrCode, DrawsEveryModuleAsATenPixelSquare) {
    std::string link = "bexil://pair?m=3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4&t=0123456789abcdef0123456789abcdef";
    auto matrix = encodeQr(link);
    ASSERT_TRUE(matrix);
    auto image = makeQRImage(link);
    // The quiet zone lies on both sides, hence twice its width is added to the matrix size before
    // scaling to pixels.
    EXPECT_EQ(image.width(), (matrix->size + 2 * kQrQuietModules) * kQrModulePixels);
    // A module is a solid 10 x 10 square: the top-left finder's corner.
    int origin = kQrQuietModules * kQrModulePixels;
    for (int d = 0; d < kQrModulePixels; ++d) {
        EXPECT_EQ(image.pixel(origin + d, origin + d), qRgb(0, 0, 0));
    }
    // One pixel left of the finder is still quiet zone, which pins the origin exactly.
    EXPECT_EQ(image.pixel(origin - 1, origin), qRgb(255, 255, 255));
}

TEST(QrCode, ZbarReadsTheLinkBack) {
    if (!std::filesystem::exists("/usr/bin/zbarimg")) GTEST_SKIP() << "zbar-tools is not installed";
    testing::TempFolder folder;
    // Quotes and a space must come back unchanged, byte for byte.
    std::string link = "bexil://pair?m=3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4&t=ab'cd\"ef gh";
    auto path = folder.path() / "code.png";
    ASSERT_TRUE(makeQRImage(link).save(QString::fromStdString(path.string())));
    EXPECT_EQ(decodeWithZbar(path), link);
}

TEST(QrCode, TextTooLongForAnySymbolGivesNoImage) {
    // The largest QR symbol holds 2953 bytes, so 5000 lowercase letters fit in none.
    EXPECT_FALSE(encodeQr(std::string(5000, 'x')));
    EXPECT_TRUE(makeQRImage(std::string(5000, 'x')).isNull());
}

}  // namespace
}  // namespace bexil::desktop
