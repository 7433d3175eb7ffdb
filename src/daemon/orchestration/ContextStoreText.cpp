#include "daemon/orchestration/ContextStoreText.hpp"

#include "daemon/agents/AgentText.hpp"
#include "shared/protocol/AIContextSecretScanner.hpp"

namespace bexil::orchestration::contextStoreText {

std::string cut(std::string_view text, std::size_t limit) {
    if (agents::text::prefixCharacters(text, limit).size() == text.size()) return std::string(text);
    return std::string(agents::text::prefixCharacters(text, limit - kTruncationMark.size())) +
           std::string(kTruncationMark);
}

bool isShorterThan(std::string_view text, std::size_t count) {
    if (count == 0) return false;
    return agents::text::prefixCharacters(text, count - 1).size() == text.size();
}

std::string redactSecrets(std::string text) { return AIContextSecretScanner::redact(std::move(text)); }

}  // namespace bexil::orchestration::contextStoreText
