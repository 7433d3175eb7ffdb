#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "shared/protocol/AIEngineType.hpp"

namespace bexil {

class UserDefaults;

// One permission mode per engine, kept locally in the user defaults. The
// custom engine has no entry: it always runs dangerous.
struct AgentPermissionConfig {
    // Safe: the agent asks before acting. Dangerous: it acts without asking.
    enum class PermissionMode : std::uint8_t { safe, dangerous };

    static constexpr std::string_view kDefaultsKey = "agent_permission_config";

    PermissionMode claude = PermissionMode::dangerous;
    PermissionMode codex = PermissionMode::dangerous;
    PermissionMode gemini = PermissionMode::dangerous;
    PermissionMode aider = PermissionMode::dangerous;
    PermissionMode cursor = PermissionMode::dangerous;
    PermissionMode windsurf = PermissionMode::dangerous;
    PermissionMode amp = PermissionMode::dangerous;
    PermissionMode cline = PermissionMode::dangerous;
    PermissionMode copilot = PermissionMode::dangerous;

    PermissionMode mode(AIEngineType engine) const noexcept;
    // Does nothing for custom.
    void setMode(PermissionMode mode, AIEngineType engine) noexcept;

    // The stored configuration, or the default (all dangerous) when nothing
    // is stored or the stored bytes do not decode.
    static AgentPermissionConfig load(const UserDefaults& defaults);
    void save(UserDefaults& defaults) const;
    // True when bytes are stored under the key, whether or not they decode.
    static bool hasStoredConfig(const UserDefaults& defaults);

    // All nine keys are required, each "safe" or "dangerous"; other keys are
    // ignored. DecodingError otherwise.
    boost::json::object toJson() const;
    static AgentPermissionConfig fromJson(const boost::json::value& value);

    bool operator==(const AgentPermissionConfig&) const = default;
};

using PermissionMode = AgentPermissionConfig::PermissionMode;

std::string_view rawValue(PermissionMode mode) noexcept;
// Exact, case-sensitive lookup of "safe" or "dangerous".
std::optional<PermissionMode> permissionModeFromRawValue(std::string_view text) noexcept;

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, PermissionMode mode);
PermissionMode tag_invoke(boost::json::value_to_tag<PermissionMode>, const boost::json::value& value);

}  // namespace bexil
