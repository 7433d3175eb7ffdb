/*
 * Turns output chunks into trimmed lines: the framer holds the unfinished tail between append
 * calls, and flush hands that tail over at the end.
 */
#include "daemon/agents/AgentLineBuffer.hpp"

#include "daemon/agents/AgentText.hpp"

namespace bexil::agents {

std::vector<std::string> AgentLineBuffer::append(std::string_view chunk) {
    std::vector<std::string> lines;
    framer_.append(chunk, [&](std::string_view line) {
        auto trimmed = text::trimWhitespaceAndNewlines(line);
        if (!trimmed.empty()) lines.emplace_back(trimmed);
    });
    return lines;
}

std::optional<std::string> AgentLineBuffer::flush() {
    auto rest = framer_.takeRest();
    std::string trimmed(text::trimWhitespaceAndNewlines(rest));
    // A rest of white space alone counts as no line.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

void AgentLineBuffer::clear() { framer_.clear(); }

}  // namespace bexil::agents
