#include "daemon/core/DebugLog.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace bexil {
namespace {

// A thumbs-up with a skin-tone modifier: one character, eight bytes.
const std::string kThumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";

std::string lineOf(std::size_t characters) {
    std::string line;
    for (std::size_t i = 1; i < characters; ++i) line += kThumb;
    return line + "\n";
}

TEST(DebugLogTest, CountsGraphemeClustersNotBytesOrCodePoints) {
    DebugLog log;
    struct Case {
        std::string text;
        std::size_t characters;
    };
    std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {kThumb, 1},
        {"e\xCC\x81", 1},                                                                 // e + combining acute
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // family, joined
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},  // a flag: two regional indicators
        {"\r\n", 1},
        {"a\nb", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(log.countCharacters(c.text), c.characters) << c.text;
}

TEST(DebugLogTest, FormatsBracketedLocalTimeThenMessageAndLineFeed) {
    DebugLog log;
    auto line = log.formatLine(std::chrono::system_clock::now(), "Relay connected");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[[^\]]*\d{1,2}:\d{2}:\d{2}[^\]]*\] Relay connected\n)"))) << line;
}

TEST(DebugLogTest, KeepsExactlyTheLimitAndTrimsOneCharacterPastIt) {
    DebugLog log;
    for (int i = 0; i < 500; ++i) log.appendLine(lineOf(100));
    ASSERT_EQ(log.characterCount(), 50'000u);
    EXPECT_EQ(log.text().substr(0, 4), kThumb.substr(0, 4)) << "not trimmed at exactly 50,000";

    log.appendLine("\n");  // 50,001
    // 25,000 characters before the end lies inside line 250; its line feed
    // ends the cut, so lines 251 to 499 and the empty line remain.
    std::string expected(DebugLog::kTrimMarker);
    for (int i = 251; i < 500; ++i) expected += lineOf(100);
    expected += "\n";
    EXPECT_EQ(log.text(), expected);
    EXPECT_EQ(log.characterCount(), 22u + 249u * 100u + 1u);
    EXPECT_EQ(log.countCharacters(log.text()), log.characterCount());
}

TEST(DebugLogTest, StaysBoundedAndLineAlignedUnderSteadyLogging) {
    DebugLog log;
    for (int i = 0; i < 3000; ++i) {
        log.appendLine(lineOf(1 + (i * 37) % 120));
        ASSERT_LE(log.characterCount(), DebugLog::kLimit);
    }
    ASSERT_EQ(log.text().rfind(DebugLog::kTrimMarker, 0), 0u);
    EXPECT_EQ(log.text().back(), '\n');
    EXPECT_EQ(log.countCharacters(log.text()), log.characterCount());
    // The marker is followed by a whole line of thumbs or an empty line.
    auto rest = std::string_view(log.text()).substr(DebugLog::kTrimMarker.size());
    EXPECT_TRUE(rest.substr(0, kThumb.size()) == kThumb || rest.front() == '\n');
}

TEST(DebugLogTest, ANewestLineLongerThanTheKeptTailLeavesOnlyTheMarker) {
    DebugLog log;
    log.appendLine(lineOf(30'000));
    log.appendLine(lineOf(30'000));
    EXPECT_EQ(log.text(), DebugLog::kTrimMarker);
    EXPECT_EQ(log.characterCount(), 22u);
}

}  // namespace
}  // namespace bexil
