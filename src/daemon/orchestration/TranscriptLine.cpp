#include "daemon/orchestration/TranscriptLine.hpp"

#include <boost/json.hpp>

namespace bexil::orchestration {
namespace json = boost::json;

namespace {

struct Malformed {};

// Missing or null: nothing; a string: its text; anything else fails.
std::optional<std::string> text(const json::object& object, std::string_view key) {
    auto* value = object.if_contains(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw Malformed{};
    return std::string(value->get_string());
}

TranscriptLine::ContentBlock block(const json::value& value) {
    if (!value.is_object()) throw Malformed{};
    auto& object = value.get_object();
    TranscriptLine::ContentBlock b;
    if (auto type = text(object, "type")) {
        if (*type == "text")
            b.type = TranscriptLine::BlockType::text;
        else if (*type == "tool_use")
            b.type = TranscriptLine::BlockType::toolUse;
        else if (*type == "tool_result")
            b.type = TranscriptLine::BlockType::toolResult;
        else
            throw Malformed{};
    }
    b.text = text(object, "text");
    b.name = text(object, "name");
    return b;
}

TranscriptLine::ContentValue content(const json::value& value) {
    if (value.is_string()) return std::string(value.get_string());
    if (value.is_array()) {
        try {
            std::vector<TranscriptLine::ContentBlock> blocks;
            for (auto& item : value.get_array()) blocks.push_back(block(item));
            return blocks;
        } catch (const Malformed&) {
            // One block that does not read makes the whole content empty.
        }
    }
    return std::string();
}

}  // namespace

std::optional<TranscriptLine> TranscriptLine::decode(std::string_view line) {
    boost::system::error_code ec;
    auto value = json::parse(line, ec);
    if (ec || !value.is_object()) return std::nullopt;
    auto& object = value.get_object();
    try {
        TranscriptLine result;
        result.type = text(object, "type");
        result.sessionId = text(object, "sessionId");
        result.cwd = text(object, "cwd");
        if (auto* message = object.if_contains("message"); message && !message->is_null()) {
            if (!message->is_object()) return std::nullopt;
            auto& m = message->get_object();
            MessageContent decoded;
            decoded.role = text(m, "role");
            if (auto* c = m.if_contains("content"); c && !c->is_null()) decoded.content = content(*c);
            result.message = std::move(decoded);
        }
        return result;
    } catch (const Malformed&) {
        return std::nullopt;
    }
}

std::string TranscriptLine::renderContent(const ContentValue& content) {
    if (auto* s = std::get_if<std::string>(&content)) return *s;
    std::string out;
    bool first = true;
    for (auto& b : std::get<std::vector<ContentBlock>>(content)) {
        std::string piece;
        if (b.type == BlockType::text && b.text)
            piece = *b.text;
        else if (b.type == BlockType::toolUse)
            piece = "[" + b.name.value_or("tool") + "]";
        else
            continue;
        if (!first) out += "\n";
        out += piece;
        first = false;
    }
    return out;
}

}  // namespace bexil::orchestration
