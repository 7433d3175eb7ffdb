#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// One message between the user and an agent in one tab of a workspace.
struct ChatMessage {
    enum class MessageRole : std::uint8_t { user, assistant };

    Uuid id;
    Uuid workspaceId;
    std::string tabId;
    MessageRole role = MessageRole::user;
    std::string content;
    Timestamp createdAt;

    // All six keys, always; UUIDs upper-case, the date in the backend form.
    boost::json::object toJson() const;
    // Every key is required; DecodingError otherwise.
    static ChatMessage fromJson(const boost::json::value& value);
};

std::string_view rawValue(ChatMessage::MessageRole role) noexcept;
std::optional<ChatMessage::MessageRole> messageRoleFromRawValue(std::string_view text) noexcept;

}  // namespace bexil
