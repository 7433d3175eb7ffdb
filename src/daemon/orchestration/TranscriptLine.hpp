#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bexil::orchestration {

// One line of a Claude Code transcript, as far as the context sync reads
// it. Every field is optional; a present key of the wrong type fails the
// line, except under "content", whose failure gives the empty string.
struct TranscriptLine {
    enum class BlockType { text, toolUse, toolResult };
    struct ContentBlock {
        std::optional<BlockType> type;
        std::optional<std::string> text;
        std::optional<std::string> name;
    };
    // The string form or the array form.
    using ContentValue = std::variant<std::string, std::vector<ContentBlock>>;
    struct MessageContent {
        std::optional<std::string> role;
        std::optional<ContentValue> content;
    };

    std::optional<std::string> type;
    std::optional<std::string> sessionId;
    std::optional<MessageContent> message;
    std::optional<std::string> cwd;

    // Nothing when the line is not such a record.
    static std::optional<TranscriptLine> decode(std::string_view line);

    // Text blocks as they are, tool uses as "[name]", others left out;
    // pieces joined with "\n".
    static std::string renderContent(const ContentValue& content);
};

}  // namespace bexil::orchestration
