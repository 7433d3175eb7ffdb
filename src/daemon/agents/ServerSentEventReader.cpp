#include "daemon/agents/ServerSentEventReader.hpp"

namespace bexil::agents {

std::vector<std::string> ServerSentEventReader::append(std::string_view bytes) {
    std::vector<std::string> lines;
    for (char c : bytes) {
        if (skipLineFeed_) {
            skipLineFeed_ = false;
            if (c == '\n') continue;
        }
        if (c == '\r' || c == '\n') {
            skipLineFeed_ = c == '\r';
            if (!buffer_.empty()) lines.push_back(std::move(buffer_));
            buffer_.clear();
            continue;
        }
        buffer_.push_back(c);
    }
    return lines;
}

std::optional<std::string> ServerSentEventReader::finish() {
    skipLineFeed_ = false;
    if (buffer_.empty()) return std::nullopt;
    std::string rest = std::move(buffer_);
    buffer_.clear();
    return rest;
}

std::optional<std::string_view> ServerSentEventReader::dataPayload(std::string_view line) {
    constexpr std::string_view prefix = "data: ";
    if (!line.starts_with(prefix)) return std::nullopt;
    return line.substr(prefix.size());
}

}  // namespace bexil::agents
