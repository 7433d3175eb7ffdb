#include "daemon/agents/ServerSentEventReader.hpp"

#include <gtest/gtest.h>

namespace bexil::agents {
namespace {

using Lines = std::vector<std::string>;

TEST(ServerSentEventReaderTest, SplitsAtEveryKindOfLineBreakAcrossChunks) {
    ServerSentEventReader reader;
    EXPECT_EQ(reader.append("data: a\r"), (Lines{"data: a"}));
    EXPECT_EQ(reader.append("\ndata: b\rdata: c\n\nda"), (Lines{"data: b", "data: c"}));
    EXPECT_EQ(reader.append("ta: d"), Lines{});
    EXPECT_EQ(reader.finish(), std::optional<std::string>("data: d"));
    EXPECT_EQ(reader.finish(), std::nullopt);
}

TEST(ServerSentEventReaderTest, TakesOnlyDataLinesWithTheBlankAndAnExactEndMarker) {
    EXPECT_EQ(ServerSentEventReader::dataPayload("data: {}"), std::optional<std::string_view>("{}"));
    EXPECT_EQ(ServerSentEventReader::dataPayload("data:{}"), std::nullopt);
    EXPECT_EQ(ServerSentEventReader::dataPayload("event: x"), std::nullopt);
    EXPECT_TRUE(ServerSentEventReader::isDone("[DONE]"));
    EXPECT_FALSE(ServerSentEventReader::isDone("[DONE] "));
}

}  // namespace
}  // namespace bexil::agents
