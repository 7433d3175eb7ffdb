#include "daemon/agents/AgentStderrTail.hpp"

#include "daemon/agents/AgentText.hpp"

namespace bexil::agents {

void AgentStderrTail::push(std::string line) {
    auto trimmed = std::string(text::trimWhitespaceAndNewlines(line));
    if (trimmed.empty()) return;
    if (trimmed.size() > kMaxLineLength) trimmed = std::string(text::prefixCharacters(trimmed, kMaxLineLength));
    lines_.push_back(std::move(trimmed));
    while (lines_.size() > kMaxLines) lines_.pop_front();
}

void AgentStderrTail::append(std::string_view chunk) {
    for (char c : chunk) {
        if (c == '\n') {
            push(std::move(partial_));
            partial_.clear();
        } else if (partial_.size() < kMaxLineLength * 4) {
            partial_ += c;
        }
    }
}

std::string AgentStderrTail::text() const {
    std::string out;
    auto add = [&out](std::string_view line) {
        if (!out.empty()) out += "\n";
        out += line;
    };
    for (auto& line : lines_) add(line);
    if (auto rest = text::trimWhitespaceAndNewlines(partial_); !rest.empty())
        add(text::prefixCharacters(rest, kMaxLineLength));
    return out;
}

}  // namespace bexil::agents
