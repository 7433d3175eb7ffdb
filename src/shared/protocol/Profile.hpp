#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "shared/protocol/AIEngineType.hpp"
#include "shared/util/DateFormats.hpp"
#include "shared/util/Json.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// A row of the backend table `profiles`: the signed-in user's settings.
struct Profile {
    // Engine raw value to permission mode raw value; entries that name no
    // engine or no mode are kept as they are.
    using AgentPermissions = json::StringMap;

    Uuid id;
    std::string email;
    std::optional<std::string> displayName;
    std::optional<std::string> avatarUrl;
    std::string voiceLanguage = "en";
    AgentPermissions agentPermissions;
    bool onboarded = false;
    Timestamp createdAt;
    Timestamp updatedAt;

    // Whether agents of the engine act without asking: only an entry of
    // exactly "safe" turns asking on.
    bool isDangerousMode(AIEngineType engine) const;
    // The display name when present and not empty, else the e-mail.
    const std::string& nameOrEmail() const;

    // "display_name" and "avatar_url" only when present; "agent_permissions"
    // always as an object.
    boost::json::object toJson() const;
    // "id" and "email" are required. Missing or null optional keys take their
    // defaults ("en", false, `now` for both dates); "agent_permissions" never
    // fails the record. DecodingError for a present value of the wrong type.
    static Profile fromJson(const boost::json::value& value, Timestamp now = std::chrono::system_clock::now());
};

}  // namespace bexil
