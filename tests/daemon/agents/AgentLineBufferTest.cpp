#include "daemon/agents/AgentLineBuffer.hpp"

#include <gtest/gtest.h>

namespace bexil::agents {
namespace {

using Lines = std::vector<std::string>;

TEST(AgentLineBufferTest, HandsOnWholeTrimmedLinesAndSkipsBlankOnes) {
    AgentLineBuffer buffer;
    EXPECT_EQ(buffer.append("  {\"a\":1}  \r\n\n   \n{\"b\""), (Lines{"{\"a\":1}"}));
    EXPECT_EQ(buffer.append(":2}"), Lines{});
    EXPECT_EQ(buffer.append("\n"), (Lines{"{\"b\":2}"}));
    EXPECT_TRUE(buffer.empty());
}

TEST(AgentLineBufferTest, JoinsACharacterSplitBetweenTwoReads) {
    AgentLineBuffer buffer;
    std::string line = "{\"t\":\"caf\xC3\xA9 \xF0\x9F\x93\x8B\"}";
    auto cut = line.find('\xF0') + 2;  // inside the four-byte clipboard sign
    EXPECT_TRUE(buffer.append(line.substr(0, cut)).empty());
    EXPECT_EQ(buffer.append(line.substr(cut) + "\n"), (Lines{line}));
}

TEST(AgentLineBufferTest, FlushGivesTheLastLineWithoutLineFeedOnce) {
    AgentLineBuffer buffer;
    buffer.append("one\n  two  ");
    EXPECT_EQ(buffer.flush(), std::optional<std::string>("two"));
    EXPECT_EQ(buffer.flush(), std::nullopt);
    buffer.append(" \t ");
    EXPECT_EQ(buffer.flush(), std::nullopt);
}

}  // namespace
}  // namespace bexil::agents
