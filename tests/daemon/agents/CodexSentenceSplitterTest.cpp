#include "daemon/agents/CodexSentenceSplitter.hpp"

#include <gtest/gtest.h>

namespace bexil::agents {
namespace {

using Pieces = std::vector<std::string>;

Pieces feed(CodexSentenceSplitter& splitter, std::string_view delta) {
    Pieces out;
    splitter.append(delta, [&](std::string_view piece) { out.emplace_back(piece); });
    return out;
}

TEST(CodexSentenceSplitterTest, CutsSentencesAndLinesAsDeltasArrive) {
    CodexSentenceSplitter splitter;
    EXPECT_EQ(feed(splitter, "Hello. This"), (Pieces{"Hello."}));
    EXPECT_EQ(splitter.pending(), "This");
    EXPECT_EQ(feed(splitter, " is fine.\nNext"), (Pieces{"This is fine."}));
    EXPECT_EQ(splitter.pending(), "Next");
    EXPECT_EQ(splitter.takeRest(), "Next");
    EXPECT_EQ(splitter.pending(), "");
}

TEST(CodexSentenceSplitterTest, CutsOnlyBeforeCharactersThatStartASentence) {
    struct Case {
        const char* text;
        Pieces pieces;
        const char* rest;
    };
    const Case cases[] = {
        {"3.5 million", {}, "3.5 million"},
        {"e.g. foo", {}, "e.g. foo"},
        {"Done. [link]", {"Done."}, "[link]"},
        {"Done. \"quoted\"", {"Done."}, "\"quoted\""},
        {"Run. `ls`", {"Run."}, "`ls`"},
        {"Fin. \xC3\x89t\xC3\xA9", {"Fin."}, "\xC3\x89t\xC3\xA9"},  // U+00C9
        {"End. \xC9\x8F", {"End."}, "\xC9\x8F"},                    // U+024F
        {"End. \xC9\x90", {}, "End. \xC9\x90"},                     // U+0250
        {"Two  spaces.  Next", {}, "Two  spaces.  Next"},
        {"a\n\n \nb", {"a"}, "b"},
        {"One. Two. Three", {"One.", "Two."}, "Three"},
        {"no break at all", {}, "no break at all"},
    };
    for (auto& c : cases) {
        CodexSentenceSplitter splitter;
        EXPECT_EQ(feed(splitter, c.text), c.pieces) << c.text;
        EXPECT_EQ(splitter.pending(), c.rest) << c.text;
    }
}

TEST(CodexSentenceSplitterTest, FindsABreakSpreadOverSeveralDeltas) {
    CodexSentenceSplitter splitter;
    EXPECT_TRUE(feed(splitter, "First").empty());
    EXPECT_TRUE(feed(splitter, ".").empty());
    EXPECT_TRUE(feed(splitter, " ").empty());
    EXPECT_EQ(feed(splitter, "Second"), (Pieces{"First."}));
    EXPECT_EQ(splitter.pending(), "Second");
}

TEST(CodexSentenceSplitterTest, KeepsLongMessagesIntactAcrossCompaction) {
    CodexSentenceSplitter splitter;
    Pieces all;
    std::string expectedRest;
    for (int i = 0; i < 2000; ++i) {
        auto pieces = feed(splitter, "Word number " + std::to_string(i) + ". ");
        all.insert(all.end(), pieces.begin(), pieces.end());
    }
    ASSERT_EQ(all.size(), 1999u);
    EXPECT_EQ(all.front(), "Word number 0.");
    EXPECT_EQ(all.back(), "Word number 1998.");
    EXPECT_EQ(splitter.takeRest(), "Word number 1999.");
}

}  // namespace
}  // namespace bexil::agents
