#include "daemon/agents/AgentEnvironment.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/agents/AgentText.hpp"
#include "daemon/agents/Utf8ChunkAssembler.hpp"

namespace bexil::agents {
namespace {

TEST(AgentEnvironmentTest, NewestFirstComparesDigitRunsByValue) {
    std::vector<std::string> names{"v9.0.0", "v20.11.1", "20.9.0", "v20.9.0", "9.0.0", "v20.10", "alpha"};
    AgentEnvironment::sortNewestFirst(names);
    EXPECT_EQ(names, (std::vector<std::string>{"v20.11.1", "v20.10", "v20.9.0", "v9.0.0", "alpha", "20.9.0", "9.0.0"}));
    EXPECT_EQ(AgentEnvironment::compareNumeric("a010", "a10"), 0);
    EXPECT_LT(AgentEnvironment::compareNumeric("a1", "a1b"), 0);
}

TEST(AgentEnvironmentTest, HomeAndTildeRules) {
    const std::string c = "/Library/Containers/com.bexil.macos/Data";
    EXPECT_EQ(AgentEnvironment::withoutContainer("/Users/u" + c), "/Users/u");
    EXPECT_EQ(AgentEnvironment::withoutContainer("/a" + c + "/b" + c), "/a/b");
    EXPECT_EQ(AgentEnvironment::cutAtContainer("/a" + c + "/b" + c), "/a");
    EXPECT_EQ(AgentEnvironment::withoutContainer(c), "");
    EXPECT_EQ(AgentEnvironment::expandTilde("~", "/h"), "/h");
    EXPECT_EQ(AgentEnvironment::expandTilde("~/p/q", "/h/"), "/h/p/q");
    EXPECT_EQ(AgentEnvironment::expandTilde("~other/p", "/h"), "~other/p");
    EXPECT_EQ(AgentEnvironment::expandTilde("/abs/~", "/h"), "/abs/~");
}

TEST(AgentTextTest, TrimsUnicodeWhitespaceAndKeepsTheRest) {
    EXPECT_EQ(text::trimWhitespaceAndNewlines("\xe2\x80\xa8 \t\r\nx y\xc2\xa0\n"), "x y");
    EXPECT_EQ(text::trimWhitespaceAndNewlines("\xc3\xa9"), "\xc3\xa9");
    EXPECT_EQ(text::trimWhitespaceAndNewlines(" \xff "), "\xff");
    EXPECT_EQ(text::trimWhitespaceAndNewlines("   "), "");
}

TEST(AgentTextTest, APrefixIsCutAtACharactersEnd) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"abcdef", 3, "abc"},
        {"abc", 3, "abc"},
        {"abcdef", 0, ""},
        // A combining acute after the cut belongs to the last character.
        {"abe\u0301f", 3, "abe\u0301"},
        // CR LF is one character, whether it starts or straddles the cut.
        {"a\r\nbc", 2, "a\r\n"},
        {"ab\r\nc", 3, "ab\r\n"},
        {"\xc3\xa9t\xc3\xa9!", 2, "\xc3\xa9t"},
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd ok", 1, "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::prefixCharacters(c.text, c.limit), c.prefix) << c.text;
}

TEST(Utf8ChunkAssemblerTest, JoinsCharactersCutByAReadAndDropsInvalidBytes) {
    Utf8ChunkAssembler a;
    EXPECT_EQ(a.take("caf\xc3"), "caf");
    EXPECT_EQ(a.take("\xa9 \xe2\x82"), "\xc3\xa9 ");
    EXPECT_EQ(a.take("\xac"), "\xe2\x82\xac");
    EXPECT_EQ(a.take("ok\xff"), std::nullopt);
    EXPECT_EQ(a.take("fine"), "fine");
    EXPECT_EQ(a.take("\xf0\x9f\x98"), "");
    EXPECT_EQ(a.take("\x80!"), "\xf0\x9f\x98\x80!");
}

}  // namespace
}  // namespace bexil::agents
