#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "shared/phone/services/UltraContextMessage.hpp"

namespace bexil::phone {

// A context-store session (a context and a window of its messages), as the
// proxy returns it. The dates stay the store's text.
struct UltraContextSession {
    std::string id;
    std::vector<UltraContextMessage> messages;
    std::optional<std::int64_t> version;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;
    std::optional<std::string> title;
    bool hasImage = false;
    std::optional<std::string> projectPath;
    std::optional<std::string> engineType;
    std::optional<std::string> workspaceId;
    std::optional<std::int64_t> messageCount;
    std::optional<std::int64_t> total;

    // The title; else the last component of the project path; else
    // "Session " and the first 8 characters of the id.
    std::string displayTitle() const;
    // The last component of the project path.
    std::optional<std::string> projectName() const;

    // The store's key order; "id", "messages" and "has_image" always, the
    // rest when present.
    boost::json::object toJson() const;
    // DecodingError without a text "id"; every other member that cannot be
    // read takes its fallback (a message list with one bad element is empty).
    static UltraContextSession fromJson(const boost::json::value& value);
};

}  // namespace bexil::phone
