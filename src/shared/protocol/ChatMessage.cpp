#include "shared/protocol/ChatMessage.hpp"

#include "shared/util/Json.hpp"

namespace bexil {

std::string_view rawValue(ChatMessage::MessageRole role) noexcept {
    return role == ChatMessage::MessageRole::user ? "user" : "assistant";
}

std::optional<ChatMessage::MessageRole> messageRoleFromRawValue(std::string_view text) noexcept {
    if (text == "user") return ChatMessage::MessageRole::user;
    if (text == "assistant") return ChatMessage::MessageRole::assistant;
    return std::nullopt;
}

boost::json::object ChatMessage::toJson() const {
    return {
        {"id", uuidUpper(id)}, {"workspace_id", uuidUpper(workspaceId)},
        {"tab_id", tabId},     {"role", rawValue(role)},
        {"content", content},  {"created_at", formatBackendDate(createdAt)},
    };
}

ChatMessage ChatMessage::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "ChatMessage");
    return {
        json::requireUuid(obj, "id"),        json::requireUuid(obj, "workspace_id"),
        json::requireString(obj, "tab_id"),  json::requireEnum(obj, "role", messageRoleFromRawValue),
        json::requireString(obj, "content"), json::requireBackendDate(obj, "created_at"),
    };
}

}  // namespace bexil
