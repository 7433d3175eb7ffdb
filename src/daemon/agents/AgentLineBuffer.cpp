#include "daemon/agents/AgentLineBuffer.hpp"

#include "daemon/agents/AgentText.hpp"

namespace bexil::agents {

std::vector<std::string> AgentLineBuffer::append(std::string_view chunk) {
    std::vector<std::string> lines;
    if (chunk.empty()) return lines;
    // Only the new bytes can hold a line feed the buffer has not seen.
    auto searchFrom = buffer_.size();
    buffer_.append(chunk);
    std::size_t start = 0;
    for (auto nl = buffer_.find('\n', searchFrom); nl != std::string::npos; nl = buffer_.find('\n', start)) {
        auto line = trimWhitespace(std::string_view(buffer_).substr(start, nl - start));
        if (!line.empty()) lines.emplace_back(line);
        start = nl + 1;
    }
    buffer_.erase(0, start);
    return lines;
}

std::optional<std::string> AgentLineBuffer::flush() {
    std::string rest(trimWhitespace(buffer_));
    buffer_.clear();
    if (rest.empty()) return std::nullopt;
    return rest;
}

void AgentLineBuffer::clear() { buffer_.clear(); }

}  // namespace bexil::agents
