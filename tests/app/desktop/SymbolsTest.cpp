/*
 * Checks that symbols shown as text exist in the font the window uses, and that those drawn as
 * icons give a real shape. Drawn icons are judged by counting their solid and transparent pixels,
 * so no reference images are needed.
 */
#include "app/desktop/Symbols.hpp"

#include <QFontMetrics>
#include <QImage>

#include <gtest/gtest.h>

#include "app/desktop/OffscreenApp.hpp"
#include "app/desktop/Style.hpp"

namespace bexil::desktop {
namespace {

// Opaque and clear pixels of a drawn icon.
std::pair<int, int> coverage(const QImage& image) {
    int opaque = 0, clear = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            int alpha = qAlpha(image.pixel(x, y));
            // Alpha from 1 to 200, as on smoothed edges, counts as neither, so the two sums need
            // not add up to the whole image.
            opaque += alpha > 200;
            clear += alpha == 0;
        }
    return {opaque, clear};
}

TEST(Symbols, EveryGlyphIsInTheWindowsOwnFontAndTheOthersAreDrawn) {
    testing::offscreenApp();
    QFontMetrics metrics(Style::mono(12));
    for (auto name : glyphSymbolNames()) {
        auto glyph = symbolGlyph(name);
        ASSERT_FALSE(glyph.isEmpty()) << name;
        // Whole code points are tested, so a character outside the basic plane is not split into
        // two surrogates.
        for (char32_t code : glyph.toUcs4())
            EXPECT_TRUE(metrics.inFontUcs4(code))
                << name << " U+" << std::hex << static_cast<unsigned>(code) << " would draw as a missing-glyph box";
    }
    EXPECT_TRUE(symbolIcon("envelope", Qt::white).isNull());

    std::vector<QImage> drawn;
    for (const char* name : {"lock", "lock.open", "apple.logo"}) {
        EXPECT_TRUE(symbolGlyph(name).isEmpty()) << name;
        auto icon = symbolIcon(name, Qt::white);
        ASSERT_FALSE(icon.isNull()) << name;
        // One common format makes the later image comparisons depend on pixels alone.
        auto image = icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
        auto [opaque, clear] = coverage(image);
        // A shape, not a filled square and not nothing.
        EXPECT_GT(opaque, 32 * 32 / 10) << name;
        EXPECT_GT(clear, 32 * 32 / 4) << name;
        drawn.push_back(image);
    }
    // The open and the closed lock must be told apart.
    EXPECT_NE(drawn[0], drawn[1]);
    EXPECT_NE(drawn[0], drawn[2]);
}

}  // namespace
}  // namespace bexil::desktop
