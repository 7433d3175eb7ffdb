#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

namespace bexil {

// The tool an agent is using, as read from one of its activity lines, with a
// progress word and a symbol image for a compact display.
enum class AgentToolType : std::uint8_t {
    read,
    edit,
    write,
    bash,
    grep,
    glob,
    thinking,
    todoWrite,
    agent,
    webSearch,
    webFetch,
    idle,
    unknown,
};

inline constexpr std::size_t kAgentToolTypeCount = 13;

inline constexpr std::array<AgentToolType, kAgentToolTypeCount> kAllAgentToolTypes{
    AgentToolType::read,    AgentToolType::edit,      AgentToolType::write,    AgentToolType::bash,
    AgentToolType::grep,    AgentToolType::glob,      AgentToolType::thinking, AgentToolType::todoWrite,
    AgentToolType::agent,   AgentToolType::webSearch, AgentToolType::webFetch, AgentToolType::idle,
    AgentToolType::unknown,
};

// The tool's name as agents report it, such as "Read" or "TodoWrite".
std::string_view rawValue(AgentToolType tool) noexcept;
// Exact, case-sensitive lookup of a raw value.
std::optional<AgentToolType> toolTypeFromRawValue(std::string_view text) noexcept;

// The progress word, such as "Reading".
std::string_view label(AgentToolType tool) noexcept;
// A system symbol image.
std::string_view iconName(AgentToolType tool) noexcept;

// Classifies an activity line such as "Read(src/main.c)"; nothing when the
// line names no tool. Never gives idle or unknown.
std::optional<AgentToolType> fromActivityText(std::string_view line);

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, AgentToolType tool);
AgentToolType tag_invoke(boost::json::value_to_tag<AgentToolType>, const boost::json::value& value);

}  // namespace bexil
