#include "daemon/agents/AgentTokenUsage.hpp"

#include "daemon/agents/JsonMember.hpp"

namespace bexil::agents {

std::optional<AgentTokenUsage> AgentTokenUsage::fromCodexNotification(const boost::json::object& params) {
    auto* usage = objectMember(params, "tokenUsage");
    if (!usage) return std::nullopt;
    AgentTokenUsage result;
    if (auto* total = objectMember(*usage, "total")) {
        result.inputTokens =
            intMember(*total, "inputTokens").value_or(0) + intMember(*total, "cachedInputTokens").value_or(0);
        result.outputTokens = intMember(*total, "outputTokens").value_or(0);
    }
    result.contextWindow = intMember(*usage, "modelContextWindow");
    return result;
}

std::optional<AgentTokenUsage> AgentTokenUsage::fromGeminiPromptResult(const boost::json::value& result) {
    if (!result.is_object()) return std::nullopt;
    auto* stats = objectMember(result.get_object(), "stats");
    if (!stats) return std::nullopt;
    AgentTokenUsage usage;
    auto input = intMember(*stats, "inputTokens");
    if (!input) input = intMember(*stats, "input_tokens");
    auto output = intMember(*stats, "outputTokens");
    if (!output) output = intMember(*stats, "output_tokens");
    usage.inputTokens = input.value_or(0);
    usage.outputTokens = output.value_or(0);
    if (auto model = stringMember(*stats, "model")) usage.model = std::string(*model);
    return usage;
}

}  // namespace bexil::agents
