#include "shared/protocol/AgentPermissionConfig.hpp"

#include <array>
#include <utility>

#include "shared/util/UserDefaults.hpp"
#include "shared/util/Json.hpp"

namespace bexil {
namespace {

using Field = PermissionMode AgentPermissionConfig::*;

// The stored keys, in the configuration's own order.
constexpr std::array<std::pair<AIEngineType, Field>, 9> kFields{{
    {AIEngineType::claude, &AgentPermissionConfig::claude},
    {AIEngineType::codex, &AgentPermissionConfig::codex},
    {AIEngineType::gemini, &AgentPermissionConfig::gemini},
    {AIEngineType::aider, &AgentPermissionConfig::aider},
    {AIEngineType::cursor, &AgentPermissionConfig::cursor},
    {AIEngineType::windsurf, &AgentPermissionConfig::windsurf},
    {AIEngineType::amp, &AgentPermissionConfig::amp},
    {AIEngineType::cline, &AgentPermissionConfig::cline},
    {AIEngineType::copilot, &AgentPermissionConfig::copilot},
}};

std::optional<Field> fieldOf(AIEngineType engine) noexcept {
    for (auto [e, field] : kFields)
        if (e == engine) return field;
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(PermissionMode mode) noexcept { return mode == PermissionMode::safe ? "safe" : "dangerous"; }

std::optional<PermissionMode> permissionModeFromRawValue(std::string_view text) noexcept {
    if (text == "safe") return PermissionMode::safe;
    if (text == "dangerous") return PermissionMode::dangerous;
    return std::nullopt;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, PermissionMode mode) {
    out = boost::json::string(rawValue(mode));
}

PermissionMode tag_invoke(boost::json::value_to_tag<PermissionMode>, const boost::json::value& value) {
    if (!value.is_string()) throw DecodingError("type mismatch: PermissionMode");
    auto mode = permissionModeFromRawValue(value.get_string());
    if (!mode) throw DecodingError("data corrupted: PermissionMode");
    return *mode;
}

PermissionMode AgentPermissionConfig::mode(AIEngineType engine) const noexcept {
    auto field = fieldOf(engine);
    return field ? this->**field : PermissionMode::dangerous;
}

void AgentPermissionConfig::setMode(PermissionMode mode, AIEngineType engine) noexcept {
    if (auto field = fieldOf(engine)) this->** field = mode;
}

boost::json::object AgentPermissionConfig::toJson() const {
    boost::json::object obj;
    for (auto [engine, field] : kFields) obj[rawValue(engine)] = rawValue(this->*field);
    return obj;
}

AgentPermissionConfig AgentPermissionConfig::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "AgentPermissionConfig");
    AgentPermissionConfig config;
    for (auto [engine, field] : kFields)
        config.*field = json::requireEnum(obj, rawValue(engine), permissionModeFromRawValue);
    return config;
}

AgentPermissionConfig AgentPermissionConfig::load(const UserDefaults& defaults) {
    auto stored = defaults.data(kDefaultsKey);
    if (!stored) return {};
    try {
        return fromJson(json::parse(asText(*stored)));
    } catch (const DecodingError&) {
        return {};
    }
}

void AgentPermissionConfig::save(UserDefaults& defaults) const {
    defaults.setData(kDefaultsKey, asBytes(json::toText(toJson())));
}

bool AgentPermissionConfig::hasStoredConfig(const UserDefaults& defaults) {
    return defaults.data(kDefaultsKey).has_value();
}

}  // namespace bexil
