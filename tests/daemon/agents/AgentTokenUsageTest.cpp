/*
 * Checks how token usage is read from two agents' JSON, a Codex notification and a Gemini prompt
 * result. Both readers give an empty result when the usage object is missing, and the tests keep
 * that apart from an object that is there but lacks fields.
 */
#include "daemon/agents/AgentTokenUsage.hpp"

#include <gtest/gtest.h>

#include "shared/util/Json.hpp"

namespace bexil::agents {
namespace {

TEST(AgentTokenUsageTest, ReadsCodexTotalsWithCachedInputAndContextWindow) {
    // Cached tokens are added to the input, so 100 + 20 gives 120.
    auto usage = AgentTokenUsage::fromCodexNotification(
        json::parse(
            R"({"tokenUsage":{"total":{"inputTokens":100,"cachedInputTokens":20,"outputTokens":5},"modelContextWindow":200000}})")
            .as_object());
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->inputTokens, 120);
    EXPECT_EQ(usage->outputTokens, 5);
    EXPECT_EQ(usage->contextWindow, 200000);

    auto partial = AgentTokenUsage::fromCodexNotification(json::parse(R"({"tokenUsage":{"last":{}}})").as_object());
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->inputTokens);
    EXPECT_FALSE(partial->contextWindow);
    EXPECT_FALSE(AgentTokenUsage::fromCodexNotification({}));
}

TEST(AgentTokenUsageTest, ReadsGeminiStatsInEitherSpelling) {
    auto usage = AgentTokenUsage::fromGeminiPromptResult(
        json::parse(R"({"stats":{"input_tokens":5,"outputTokens":7,"model":"gemini-2.5-pro"}})"));
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->inputTokens, 5);
    EXPECT_EQ(usage->outputTokens, 7);
    EXPECT_EQ(usage->model, "gemini-2.5-pro");

    // A number sent as a string is not parsed: "5" reads as 0, yet the field still counts as
    // present.
    auto strings = AgentTokenUsage::fromGeminiPromptResult(json::parse(R"({"stats":{"inputTokens":"5"}})"));
    ASSERT_TRUE(strings);
    EXPECT_EQ(strings->inputTokens, 0);
    EXPECT_FALSE(AgentTokenUsage::fromGeminiPromptResult(json::parse(R"({"stopReason":"end_turn"})")));
}

}  // namespace
}  // namespace bexil::agents
