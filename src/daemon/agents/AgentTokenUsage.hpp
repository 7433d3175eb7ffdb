#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json.hpp>

namespace bexil::agents {

// Token counts as the agents report them. A member that is missing keeps the
// session's previous value, so each one is optional.
struct AgentTokenUsage {
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<std::int64_t> contextWindow;
    std::optional<std::string> model;

    // Codex "thread/tokenUsage/updated" params: input is the total's
    // "inputTokens" plus "cachedInputTokens", output its "outputTokens" (0 for
    // a missing count, both absent without "total"); the context window is
    // "modelContextWindow". Nothing without a "tokenUsage" object.
    static std::optional<AgentTokenUsage> fromCodexNotification(const boost::json::object& params);

    // Gemini "session/prompt" result: its "stats" object, with camel-case or
    // snake-case counts (0 when missing) and an optional "model". Nothing
    // without "stats".
    static std::optional<AgentTokenUsage> fromGeminiPromptResult(const boost::json::value& result);
};

}  // namespace bexil::agents
