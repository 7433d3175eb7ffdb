#include "daemon/agents/AgentTokenUsage.hpp"

#include "shared/util/Json.hpp"

namespace bexil::agents {

std::optional<AgentTokenUsage> AgentTokenUsage::fromCodexNotification(const boost::json::object& params) {
    auto* usage = json::objectMember(params, "tokenUsage");
    if (!usage) return std::nullopt;
    AgentTokenUsage result;
    if (auto* total = json::objectMember(*usage, "total")) {
        result.inputTokens = json::intMember(*total, "inputTokens").value_or(0) +
                             json::intMember(*total, "cachedInputTokens").value_or(0);
        result.outputTokens = json::intMember(*total, "outputTokens").value_or(0);
    }
    result.contextWindow = json::intMember(*usage, "modelContextWindow");
    return result;
}

std::optional<AgentTokenUsage> AgentTokenUsage::fromGeminiPromptResult(const boost::json::value& result) {
    if (!result.is_object()) return std::nullopt;
    auto* stats = json::objectMember(result.get_object(), "stats");
    if (!stats) return std::nullopt;
    AgentTokenUsage usage;
    auto input = json::intMember(*stats, "inputTokens");
    if (!input) input = json::intMember(*stats, "input_tokens");
    auto output = json::intMember(*stats, "outputTokens");
    if (!output) output = json::intMember(*stats, "output_tokens");
    usage.inputTokens = input.value_or(0);
    usage.outputTokens = output.value_or(0);
    if (auto model = json::stringMember(*stats, "model")) usage.model = std::string(*model);
    return usage;
}

}  // namespace bexil::agents
