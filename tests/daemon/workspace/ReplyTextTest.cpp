#include "daemon/workspace/ReplyText.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/workspace/ReplyBudget.hpp"

namespace bexil::workspace {
namespace {

TEST(ReplyText, EncodedSizeMatchesThePacketEncoder) {
    for (std::string text : {std::string("plain"), std::string("q\"b\\n\n\t\x01"),
                             std::string("\xF0\x9F\x98\x80 e\xCC\x81"), std::string("bad \xFF byte")}) {
        WSPacket packet(WSAction::gitDiffResult, WSPacket::Payload{{"k", text}}, std::string("i"));
        WSPacket empty(WSAction::gitDiffResult, WSPacket::Payload{{"k", ""}}, std::string("i"));
        EXPECT_GE(encodedStringSize(text) - 2, packet.encode().size() - empty.encode().size()) << text;
        if (text.find('\xFF') == std::string::npos) {
            EXPECT_EQ(encodedStringSize(text) - 2, packet.encode().size() - empty.encode().size()) << text;
        }
    }
}

TEST(ReplyText, CutsAtWholeCharacters) {
    // "e" with a combining accent is one character of three bytes.
    std::string accented = "e\xCC\x81";
    std::string text = accented + accented + "ab";
    EXPECT_EQ(cutText(text, 1, 100).text, accented);
    EXPECT_EQ(cutText(text, 3, 100).text, accented + accented + "a");
    EXPECT_FALSE(cutText(text, 4, 100).cut);
    auto budget = cutText(text, 100, 4);
    EXPECT_EQ(budget.text, accented);
    EXPECT_TRUE(budget.overBudget);
}

TEST(ReplyText, CutsMixedTextAtEveryCharacterBoundary) {
    // Each entry is one character; ASCII runs, CR LF and characters that join
    // the ASCII letter before them are mixed so a cut lands on every kind.
    const std::vector<std::vector<std::string>> texts = {
        {"a", "b", "\r\n", "c", "\r", "x", "\n", "\n", "d"},
        {"x", "y", "e\xCC\x81", "z", "\r\n", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "q"},
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "a", "\t", "o\xCC\x88\xCC\xB2", "\r\n"},
        {"\"", "\\", "\x01", "k", "\xE2\x82\xAC", "\r"},
    };
    for (const auto& characters : texts) {
        std::string text;
        for (const auto& c : characters) text += c;
        std::string expected;
        for (std::size_t k = 0; k <= characters.size(); ++k) {
            auto byCount = cutText(text, k, 1000);
            EXPECT_EQ(byCount.text, expected) << k;
            EXPECT_EQ(byCount.cut, k < characters.size()) << k;
            // A budget of exactly the prefix's encoded size keeps exactly it.
            auto byBudget = cutText(text, 1000, encodedStringSize(expected) - 2);
            EXPECT_EQ(byBudget.text, expected) << k;
            EXPECT_EQ(byBudget.overBudget, k < characters.size()) << k;
            if (k < characters.size()) expected += characters[k];
        }
    }
}

TEST(ReplyText, TrimsOnlyTheEnd) {
    EXPECT_EQ(trimTrailingWhitespace("  a b \n\t \xC2\xA0"), "  a b");
    EXPECT_EQ(trimTrailingWhitespace(" \n "), "");
}

TEST(ReplyText, ChecksUtf8SplitAcrossPieces) {
    Utf8StreamCheck split;
    split.feed("a\xF0\x9F");
    EXPECT_TRUE(split.validSoFar());
    EXPECT_FALSE(split.validAtEnd());
    split.feed("\x98\x80");
    EXPECT_TRUE(split.validAtEnd());
    Utf8StreamCheck bad;
    bad.feed("\xFF");
    EXPECT_FALSE(bad.validSoFar());
    EXPECT_EQ(completeUtf8Prefix("ab\xE2\x82"), 2u);
    EXPECT_EQ(completeUtf8Prefix("ab\xE2\x82\xAC"), 5u);
}

TEST(ReplyBudget, CutsOnlyWhatIsNeededAndSaysSo) {
    WSPacket small = ReplyBudget::fit(WSAction::gitDiffResult, "id", {{"diff", "short"}}, {"diff"});
    EXPECT_FALSE(small.value("truncated"));
    std::string huge(2'000'000, 'x');
    WSPacket big = ReplyBudget::fit(WSAction::gitDiffResult, "id", {{"diff", huge}, {"status", "M a"}}, {"diff"});
    EXPECT_EQ(big.value("truncated"), "true");
    EXPECT_EQ(big.value("status"), "M a");
    auto size = big.encode().size();
    EXPECT_LE(size, static_cast<std::size_t>(WSPacket::kMaxBytes));
    EXPECT_GT(size, static_cast<std::size_t>(WSPacket::kMaxBytes) - 1024);
}

}  // namespace
}  // namespace bexil::workspace
