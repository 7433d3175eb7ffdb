/*
 * Checks that parseUuid reads the 36-character hyphenated form in either case, that uuidUpper and
 * uuidLower write it back, and that newly drawn ids are distinct and marked as version 4.
 */
#include "shared/util/Uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(UuidTest, WritesCanonicalTextInEitherCase) {
    auto id = parseUuid("0c5b8e0e-6d1e-4f44-9a0b-2f1d6e7c8a90");
    ASSERT_TRUE(id);
    EXPECT_EQ(uuidUpper(*id), "0C5B8E0E-6D1E-4F44-9A0B-2F1D6E7C8A90");
    EXPECT_EQ(uuidLower(*id), "0c5b8e0e-6d1e-4f44-9a0b-2f1d6e7c8a90");
    EXPECT_EQ(parseUuid("0C5B8E0E-6D1E-4F44-9A0B-2F1D6E7C8A90"), id);
    EXPECT_EQ(parseUuid("0C5b8E0e-6D1E-4f44-9A0B-2F1D6E7C8A90"), id);
}

TEST(UuidTest, ParsingRefusesOtherForms) {
    // Hyphens must stand at their exact places, and the sign in the last text must not pass as
    // part of a number.
    for (const char* text : {"", "0c5b8e0e6d1e4f449a0b2f1d6e7c8a90", "{0c5b8e0e-6d1e-4f44-9a0b-2f1d6e7c8a90}",
                             "0c5b8e0e-6d1e-4f44-9a0b-2f1d6e7c8a9", "0c5b8e0e-6d1e-4f44-9a0b-2f1d6e7c8a900",
                             "0c5b8e0e-6d1e-4f44-9a0b_2f1d6e7c8a90", "0c5b8e0-e6d1e-4f44-9a0b-2f1d6e7c8a90",
                             "0c5b8e0g-6d1e-4f44-9a0b-2f1d6e7c8a90", " 0c5b8e0e-6d1e-4f44-9a0b-2f1d6e7c8a9",
                             "0c5b8e0e-6d1e-4f44-9a0b-2f1d6e7c8a+0"}) {
        EXPECT_FALSE(parseUuid(text)) << text;
    }
}

TEST(UuidTest, RandomUuidsAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto text = newUuidText();
        EXPECT_EQ(text, uuidUpper(*parseUuid(text)));
        // Character 14 is the version digit; character 19 carries the variant, whose top bits 10
        // leave just 8, 9, A and B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);

    // Drawn many at once, past one draw of the random source.
    auto many = randomUuids(70'000);
    ASSERT_EQ(many.size(), 70'000u);
    std::set<Uuid> distinct(many.begin(), many.end());
    EXPECT_EQ(distinct.size(), many.size());
    // At 16 bytes an id, 65'536 ids take 1,048,576 bytes; the ids at 65'535 and 65'536 lie on
    // either side of that mark.
    for (const auto& id : {many.front(), many[65'535], many[65'536], many.back()}) {
        auto text = uuidUpper(id);
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    }
    EXPECT_TRUE(randomUuids(0).empty());
}

}  // namespace
}  // namespace bexil
