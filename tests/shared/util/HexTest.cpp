#include "shared/util/Hex.hpp"

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(HexTest, WritesTwoLowerCaseDigitsPerByteWithTheSeparatorBetween) {
    const Bytes bytes{0x00, 0x0f, 0xa0, 0xff};
    struct Case {
        ByteView bytes;
        std::string_view separator;
        std::string expected;
    };
    const Case cases[] = {
        {bytes, "", "000fa0ff"},
        {bytes, ":", "00:0f:a0:ff"},
        {ByteView(bytes).first(1), ":", "00"},
        {ByteView(), ":", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hexLower(c.bytes, c.separator), c.expected);
}

}  // namespace
}  // namespace bexil
