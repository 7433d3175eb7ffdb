/*
 * Checks the hex colour parser against a table of texts and then uses that same parser to state
 * what each palette role should be. A wrong parser can therefore make the palette test fail as
 * well, so look at the ColorFromHex tests first.
 */
#include "app/desktop/Palette.hpp"

#include <gtest/gtest.h>

namespace bexil::desktop {
namespace {

struct HexCase {
    const char* text;
    int red, green, blue, alpha;
};

// Eight characters put alpha first: 80ffffff is white with alpha 0x80 = 128. Digits are read up to
// the first character that is not hex, so 12345g gives 0x012345 = 1, 35, 69, and the eight
// characters of "13 13 16" give 0x13 with alpha 0.
TEST(ColorFromHex, ReadsSixAndEightCharacterFormsAndFallsBackToOpaqueBlack) {
    const HexCase cases[] = {
        {"131316", 19, 19, 22, 255},
        {"#131316", 19, 19, 22, 255},
        {"80ffffff", 255, 255, 255, 128},
        {"abc", 0, 0, 0, 255},
        {"", 0, 0, 0, 255},
        {"zzzzzz", 0, 0, 0, 255},
        {"12345g", 1, 35, 69, 255},
        {"0x131316", 19, 19, 22, 0},
        {"13 13 16", 0, 0, 19, 0},
        {"  #6bc77b;", 107, 199, 123, 255},
    };
    for (const auto& c : cases) {
        auto colour = colorFromHex(c.text);
        EXPECT_EQ(colour, (Rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0})) << c.text;
    }
}

TEST(ColorFromHex, CountsUserPerceivedCharacters) {
    // "e" with a combining acute accent is one character: seven code points, six characters.
    EXPECT_EQ(colorFromHex("abcde\xcc\x81"), (Rgba{0, 0, 0, 1}));
    EXPECT_EQ(colorFromHex("abcd\xcc\x81"), (Rgba{0, 0, 0, 1}));
}

TEST(Palette, HoldsTheElevenRoles) {
    struct Role {
        const Rgba& colour;
        const char* hex;
    };
    const Role roles[] = {
        {Palette::background(), "131316"},   {Palette::surface(), "1c1c21"},     {Palette::fieldBackground(), "18181c"},
        {Palette::border(), "2a2a30"},       {Palette::textPrimary(), "e4e4e7"}, {Palette::textSecondary(), "71717a"},
        {Palette::textTertiary(), "52525b"}, {Palette::white(), "ffffff"},       {Palette::accent(), "ffffff"},
        {Palette::success(), "6bc77b"},      {Palette::danger(), "e5716a"},
    };
    for (const auto& role : roles) EXPECT_EQ(role.colour, colorFromHex(role.hex)) << role.hex;
    // Both calls must yield one lasting object.
    EXPECT_EQ(&Palette::background(), &Palette::background());
}

}  // namespace
}  // namespace bexil::desktop
