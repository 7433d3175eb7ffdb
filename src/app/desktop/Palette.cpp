#include "app/desktop/Palette.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "shared/util/UnicodeText.hpp"

namespace bexil::desktop {
namespace {

bool isAlphanumeric(UChar32 c) {
    auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::int32_t characterCount(std::string_view utf8, const icu::UnicodeString& text) {
    std::int32_t count = 0;
    if (!forEachCharacterEnd(utf8, [&](std::size_t) {
            ++count;
            return true;
        }))
        return text.countChar32();
    return count;
}

// The scanner reads an optional 0x prefix and then digits up to the first
// that is not one; overflow keeps the low bits, which no valid colour has.
std::uint64_t scanHex(const std::string& text) {
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) break;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

Rgba colorFromHex(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::int32_t start = 0;
    std::int32_t end = unicode.length();
    while (start < end && !isAlphanumeric(unicode.char32At(start))) start = unicode.moveIndex32(start, 1);
    while (end > start) {
        auto before = unicode.moveIndex32(end, -1);
        if (isAlphanumeric(unicode.char32At(before))) break;
        end = before;
    }
    icu::UnicodeString trimmed(unicode, start, end - start);
    std::string utf8;
    trimmed.toUTF8String(utf8);
    auto number = scanHex(utf8);
    auto count = characterCount(utf8, trimmed);
    auto channel = [&](int shift) { return static_cast<double>((number >> shift) & 0xff) / 255.0; };
    if (count == 8) return {channel(16), channel(8), channel(0), channel(24)};
    if (count == 6) return {channel(16), channel(8), channel(0), 1.0};
    return {0, 0, 0, 1.0};
}

#define BEXIL_PALETTE_COLOUR(role, hex)              \
    const Rgba& Palette::role() {                    \
        static const Rgba value = colorFromHex(hex); \
        return value;                                \
    }

BEXIL_PALETTE_COLOUR(background, "131316")
BEXIL_PALETTE_COLOUR(surface, "1c1c21")
BEXIL_PALETTE_COLOUR(fieldBackground, "18181c")
BEXIL_PALETTE_COLOUR(border, "2a2a30")
BEXIL_PALETTE_COLOUR(textPrimary, "e4e4e7")
BEXIL_PALETTE_COLOUR(textSecondary, "71717a")
BEXIL_PALETTE_COLOUR(textTertiary, "52525b")
BEXIL_PALETTE_COLOUR(white, "ffffff")
BEXIL_PALETTE_COLOUR(accent, "ffffff")
BEXIL_PALETTE_COLOUR(success, "6bc77b")
BEXIL_PALETTE_COLOUR(danger, "e5716a")

#undef BEXIL_PALETTE_COLOUR

}  // namespace bexil::desktop
