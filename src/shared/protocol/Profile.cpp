#include "shared/protocol/Profile.hpp"

namespace bexil {
namespace {

// An object of strings, or a string holding the JSON text of one; anything
// else is an empty map.
Profile::AgentPermissions readAgentPermissions(const boost::json::object& obj) {
    const auto* value = json::optionalKey(obj, "agent_permissions");
    if (!value) return {};
    if (auto map = json::stringMapOf(*value)) return *map;
    if (value->is_string()) {
        try {
            if (auto map = json::stringMapOf(json::parse(value->get_string()))) return *map;
        } catch (const DecodingError&) {
            // Text that is not a JSON map reads as no permissions.
        }
    }
    return {};
}

}  // namespace

bool Profile::isDangerousMode(AIEngineType engine) const {
    auto it = agentPermissions.find(rawValue(engine));
    return it == agentPermissions.end() || it->second != "safe";
}

const std::string& Profile::nameOrEmail() const { return displayName && !displayName->empty() ? *displayName : email; }

boost::json::object Profile::toJson() const {
    boost::json::object obj{{"id", uuidUpper(id)}, {"email", email}};
    json::putOptional(obj, "display_name", displayName);
    json::putOptional(obj, "avatar_url", avatarUrl);
    obj["voice_language"] = voiceLanguage;
    obj["agent_permissions"] = json::toObject(agentPermissions);
    obj["onboarded"] = onboarded;
    obj["created_at"] = formatBackendDate(createdAt);
    obj["updated_at"] = formatBackendDate(updatedAt);
    return obj;
}

Profile Profile::fromJson(const boost::json::value& value, Timestamp now) {
    const auto& obj = json::requireObject(value, "Profile");
    Profile p;
    p.id = json::requireUuid(obj, "id");
    p.email = json::requireString(obj, "email");
    p.displayName = json::optionalString(obj, "display_name");
    p.avatarUrl = json::optionalString(obj, "avatar_url");
    p.voiceLanguage = json::optionalString(obj, "voice_language").value_or("en");
    p.agentPermissions = readAgentPermissions(obj);
    p.onboarded = json::optionalBool(obj, "onboarded").value_or(false);
    p.createdAt = json::optionalBackendDate(obj, "created_at").value_or(now);
    p.updatedAt = json::optionalBackendDate(obj, "updated_at").value_or(now);
    return p;
}

}  // namespace bexil
