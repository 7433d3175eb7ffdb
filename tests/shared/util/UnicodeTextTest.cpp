#include "shared/util/UnicodeText.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bexil {
namespace {

// The one check every layer uses for whole texts: well-formed UTF-8 as the
// Unicode standard defines it, nothing laxer.
TEST(UnicodeTextTest, IsValidUtf8TakesWellFormedTextAlone) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII with a NUL", std::string("a\0b", 3), true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"a noncharacter", "\xEF\xBF\xBE", true},
        {"the last scalar", "\xF4\x8F\xBF\xBF", true},
        {"overlong two bytes", "\xC0\x80", false},
        {"overlong three bytes", "\xE0\x80\x80", false},
        {"overlong four bytes", "\xF0\x80\x80\x80", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"no lead byte F5", "\xF5\x80\x80\x80", false},
        {"a lone continuation byte", "a\x80", false},
        {"cut short at the end", "ok\xE2\x82", false},
        {"cut short by ASCII", "\xE2\x82z", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
}

// Characters as the user sees them: a base and its marks, a flag, an emoji
// sequence and CR LF are one each.
TEST(UnicodeTextTest, ForEachCharacterEndVisitsEachUserCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> ends;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"ASCII", "ab", {1, 2}},
        {"CR LF", "a\r\nb", {1, 3, 4}},
        {"a combining mark", "e\xCC\x81x", {3, 4}},
        {"a flag", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", {8, 9}},
        {"a joined emoji", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", {11}},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> ends;
        EXPECT_TRUE(forEachCharacterEnd(c.text, [&](std::size_t end) {
            ends.push_back(end);
            return true;
        })) << c.name;
        EXPECT_EQ(ends, c.ends) << c.name;
    }

    std::vector<std::size_t> firstTwo;
    forEachCharacterEnd("e\xCC\x81xyz", [&](std::size_t end) {
        firstTwo.push_back(end);
        return firstTwo.size() < 2;
    });
    EXPECT_EQ(firstTwo, (std::vector<std::size_t>{3, 4}));
}

}  // namespace
}  // namespace bexil
