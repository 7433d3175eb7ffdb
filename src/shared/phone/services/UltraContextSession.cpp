/*
 * Converts a context-store session to and from JSON and derives the names shown for it. Reading
 * insists on an object with an id and is lenient about the rest, so a session with damaged details
 * can still be listed. The leniency sits in the helpers below, which turn a missing or unreadable
 * member into an empty value. The two naming methods share one way of shortening a path.
 */
#include "shared/phone/services/UltraContextSession.hpp"

#include "shared/util/Json.hpp"

namespace bexil::phone {

namespace {

// "/work/app" has its last slash at 5 and gives "app"; a path without a slash is returned whole.
std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> lenientText(const boost::json::object& object, std::string_view key) {
    auto text = json::stringMember(object, key);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// All or nothing: if the second of three messages is bad, the result is empty rather than the
// first one, so a caller never takes a fragment for the conversation. A missing or non-array
// member is treated the same way.
std::vector<UltraContextMessage> lenientMessages(const boost::json::object& object) {
    auto* v = object.if_contains("messages");
    if (!v || !v->is_array()) return {};
    std::vector<UltraContextMessage> messages;
    messages.reserve(v->get_array().size());
    try {
        for (const auto& item : v->get_array()) messages.push_back(UltraContextMessage::fromJson(item));
    } catch (const DecodingError&) {
        return {};
    }
    return messages;
}

}  // namespace

std::string UltraContextSession::displayTitle() const {
    // An empty title counts as none and moves on to the path.
    if (title && !title->empty()) return *title;
    if (projectPath) return lastComponent(*projectPath);
    // substr stops at the end of the text, so a short id such as "abc" gives "Session abc".
    return "Session " + id.substr(0, 8);
}

std::optional<std::string> UltraContextSession::projectName() const {
    if (!projectPath) return std::nullopt;
    return lastComponent(*projectPath);
}

boost::json::object UltraContextSession::toJson() const {
    boost::json::object object;
    object["id"] = id;
    boost::json::array list;
    for (const auto& message : messages) list.push_back(message.toJson());
    // Written even without messages, as an empty array.
    object["messages"] = std::move(list);
    json::putOptional(object, "version", version);
    json::putOptional(object, "title", title);
    json::putOptional(object, "total", total);
    object["has_image"] = hasImage;
    json::putOptional(object, "created_at", createdAt);
    json::putOptional(object, "updated_at", updatedAt);
    json::putOptional(object, "project_path", projectPath);
    json::putOptional(object, "engine_type", engineType);
    json::putOptional(object, "workspace_id", workspaceId);
    json::putOptional(object, "message_count", messageCount);
    return object;
}

UltraContextSession UltraContextSession::fromJson(const boost::json::value& value) {
    const auto& object = json::requireObject(value, "session");
    UltraContextSession session;
    // Past the object check, this is the member whose absence fails the whole reading.
    session.id = json::requireString(object, "id");
    session.messages = lenientMessages(object);
    session.version = json::intMember(object, "version");
    session.createdAt = lenientText(object, "created_at");
    session.updatedAt = lenientText(object, "updated_at");
    session.title = lenientText(object, "title");
    auto* image = object.if_contains("has_image");
    // Only a JSON true counts; a number 1 or the text "true" reads as false.
    session.hasImage = image && image->is_bool() && image->get_bool();
    session.projectPath = lenientText(object, "project_path");
    session.engineType = lenientText(object, "engine_type");
    session.workspaceId = lenientText(object, "workspace_id");
    session.messageCount = json::intMember(object, "message_count");
    session.total = json::intMember(object, "total");
    return session;
}

}  // namespace bexil::phone
