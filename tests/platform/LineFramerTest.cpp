/*
 * Checks how LineFramer turns chunks of any size into lines, passing each to a handler during
 * append() and holding back the unfinished end until takeRest(). Besides the splitting, the tests
 * pin down its cost and memory: each byte is scanned once, and a line past the bound is cut,
 * marked and no longer stored. Clearing the framer from inside the handler is covered too.
 */
#include "platform/LineFramer.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bexil {
namespace {

// Copies each line into a string, because the view handed to the callback need not stay valid
// after append() moves on.
std::vector<std::string> feed(LineFramer& framer, const std::vector<std::string>& chunks) {
    std::vector<std::string> lines;
    for (auto& c : chunks) framer.append(c, [&](std::string_view l) { lines.emplace_back(l); });
    return lines;
}

TEST(LineFramerTest, JoinsLinesSplitAcrossChunksAndKeepsTheRest) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::string rest;
    };
    // Only "\n" ends a line: a "\r" before it stays in the text, empty lines are delivered, and
    // empty chunks change nothing.
    std::vector<Case> cases{
        {{"one\ntwo\n"}, {"one", "two"}, ""},
        {{"o", "ne", "\nt", "wo\nthr"}, {"one", "two"}, "thr"},
        {{"\n\n"}, {"", ""}, ""},
        {{"a\r\n"}, {"a\r"}, ""},
        {{"no newline"}, {}, "no newline"},
        {{"", "x\n", ""}, {"x"}, ""},
    };
    for (auto& c : cases) {
        LineFramer framer;
        EXPECT_EQ(feed(framer, c.chunks), c.lines);
        EXPECT_EQ(framer.takeRest(), c.rest);
        // takeRest() also removes what it returns, so nothing is left even after an unfinished
        // line.
        EXPECT_TRUE(framer.empty());
    }
}

TEST(LineFramerTest, FiveMegabyteLineInFourKilobyteChunksIsScannedOnce) {
    LineFramer framer;
    const std::size_t total = 5 * 1024 * 1024;
    std::string chunk(4096, 'a');
    std::vector<std::size_t> lengths;
    auto onLine = [&](std::string_view l) { lengths.push_back(l.size()); };
    std::size_t sent = 0;
    while (sent < total) {
        framer.append(chunk, onLine);
        sent += chunk.size();
    }
    framer.append("\nnext", onLine);
    ASSERT_EQ(lengths, std::vector<std::size_t>{total});
    // Every byte is looked at exactly once: no rescans of the growing line.
    EXPECT_EQ(framer.scannedBytes(), total + 5);
    EXPECT_EQ(framer.takeRest(), "next");
}

// A line that never ends is handed on cut once it passes the bound and
// grows nothing after that; the next line after its end comes whole.
TEST(LineFramerTest, AFiftyMegabyteLineWithoutItsEndIsCutWithAMarkAndKeptNoLonger) {
    LineFramer framer;
    std::vector<std::string> lines;
    auto onLine = [&](std::string_view l) { lines.emplace_back(l); };
    const std::string chunk(64 * 1024, 'x');
    std::size_t peak = 0;
    for (std::size_t sent = 0; sent < 50u * 1024 * 1024; sent += chunk.size()) {
        framer.append(chunk, onLine);
        peak = std::max(peak, framer.bufferedBytes());
    }
    EXPECT_LE(peak, LineFramer::kDefaultMaxLineBytes);
    // The cut line is delivered although no newline has arrived yet.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), LineFramer::kDefaultMaxLineBytes + LineFramer::kCutMark.size());
    EXPECT_TRUE(lines[0].ends_with(LineFramer::kCutMark));
    // "tail of it" still belongs to the cut line and is dropped up to its newline.
    framer.append("tail of it\nnext\nrest", onLine);
    // Comparing lines[0] with itself leaves the check that exactly one line, "next", was added.
    EXPECT_EQ(lines, (std::vector<std::string>{lines[0], "next"}));
    EXPECT_EQ(framer.takeRest(), "rest");
}

TEST(LineFramerTest, LinesPastTheBoundAreCutHoweverTheyArrive) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const std::string mark(LineFramer::kCutMark);
    std::vector<Case> cases{
        {{"abcd\n"}, {"abcd"}},
        {{"abcdef\nok\n"}, {"abcd" + mark, "ok"}},
        {{"ab", "cdef", "gh\nok\n"}, {"abcd" + mark, "ok"}},
        {{"abcde", "\n", "ok\n"}, {"abcd" + mark, "ok"}},
        {{"abcdefgh", "ij", "\nok\n"}, {"abcd" + mark, "ok"}},
    };
    for (auto& c : cases) {
        // With a bound of 4, "abcd" passes unmarked while "abcdef" becomes "abcd" plus the mark,
        // whether the excess comes in the same chunk or a later one.
        LineFramer framer(4);
        EXPECT_EQ(feed(framer, c.chunks), c.lines) << c.chunks[0];
        EXPECT_TRUE(framer.empty());
    }
}

TEST(LineFramerTest, ClearFromTheHandlerDropsPendingLines) {
    LineFramer framer;
    std::vector<std::string> lines;
    // Clearing while "a" is being handled discards "b" and the unfinished "c" from the same chunk.
    // The later "d" then stands alone instead of arriving as "cd".
    framer.append("a\nb\nc", [&](std::string_view l) {
        lines.emplace_back(l);
        framer.clear();
    });
    EXPECT_EQ(lines, std::vector<std::string>{"a"});
    EXPECT_TRUE(framer.empty());
    framer.append("d\n", [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "d"}));
}

}  // namespace
}  // namespace bexil
