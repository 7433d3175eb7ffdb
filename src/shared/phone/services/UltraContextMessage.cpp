/*
 * Converts a session message to and from JSON; reading is strict, and the exception for a bad
 * message is what makes UltraContextSession discard its message list.
 */
#include "shared/phone/services/UltraContextMessage.hpp"

#include "shared/util/Json.hpp"

namespace bexil::phone {

boost::json::object UltraContextMessage::toJson() const {
    boost::json::object object{{"role", role}, {"content", content}};
    // Presence decides, so an index of 0 is written.
    if (index) object["index"] = *index;
    return object;
}

UltraContextMessage UltraContextMessage::fromJson(const boost::json::value& value) {
    const auto& object = json::requireObject(value, "message");
    UltraContextMessage message;
    message.role = json::requireString(object, "role");
    message.content = json::requireString(object, "content");
    message.index = json::optionalInt(object, "index");
    return message;
}

}  // namespace bexil::phone
