#include "platform/LineFramer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bexil {
namespace {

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

TEST(LineFramerTest, ClearFromTheHandlerDropsPendingLines) {
    LineFramer framer;
    std::vector<std::string> lines;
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
