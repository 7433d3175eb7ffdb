#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

namespace bexil {

// The kinds of AI coding agent the system can run. The raw value is the
// engine's identifier wherever an engine travels or is stored.
enum class AIEngineType : std::uint8_t {
    claude,
    gemini,
    codex,
    aider,
    cursor,
    windsurf,
    amp,
    cline,
    copilot,
    custom,
};

inline constexpr std::size_t kAIEngineTypeCount = 10;

// Declaration order, which is also the order in which agents are detected
// and reported.
inline constexpr std::array<AIEngineType, kAIEngineTypeCount> kAllAIEngineTypes{
    AIEngineType::claude,   AIEngineType::gemini, AIEngineType::codex, AIEngineType::aider,   AIEngineType::cursor,
    AIEngineType::windsurf, AIEngineType::amp,    AIEngineType::cline, AIEngineType::copilot, AIEngineType::custom,
};

// The identifier, such as "claude".
std::string_view rawValue(AIEngineType engine) noexcept;

// Exact, case-sensitive lookup of an identifier; nothing for any other text.
std::optional<AIEngineType> engineTypeFromRawValue(std::string_view text) noexcept;

std::string_view displayName(AIEngineType engine) noexcept;
// A system symbol image.
std::string_view iconName(AIEngineType engine) noexcept;
// An image of the application's own assets; none for custom.
std::optional<std::string_view> iconAsset(AIEngineType engine) noexcept;
// The command the generic command-line driver starts; none for claude (it has
// its own driver) and custom.
std::optional<std::string_view> cliCommand(AIEngineType engine) noexcept;
// The program agent detection looks for; none for custom.
std::optional<std::string_view> executableName(AIEngineType engine) noexcept;
// Where the generic driver hands a configured API key to the process.
std::optional<std::string_view> apiKeyEnvironmentVariable(AIEngineType engine) noexcept;

bool isClaudeOrGemini(AIEngineType engine) noexcept;
bool hasMCPSettings(AIEngineType engine) noexcept;

// One of fifteen welcome lines, picked at random on every call; no line feed.
std::string greeting(AIEngineType engine);

// JSON: the identifier string; an unknown identifier throws DecodingError.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, AIEngineType engine);
AIEngineType tag_invoke(boost::json::value_to_tag<AIEngineType>, const boost::json::value& value);

}  // namespace bexil
