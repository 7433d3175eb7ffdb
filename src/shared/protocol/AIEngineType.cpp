#include "shared/protocol/AIEngineType.hpp"

#include <random>

#include <boost/json/value.hpp>

#include "shared/util/Json.hpp"

namespace bexil {
namespace {

using Text = std::optional<std::string_view>;

struct EngineEntry {
    std::string_view raw;
    std::string_view displayName;
    std::string_view iconName;
    Text iconAsset;
    Text cliCommand;
    Text executableName;
    Text apiKeyVariable;
    bool claudeOrGemini;
    bool mcpSettings;
};

constexpr std::array<EngineEntry, kAIEngineTypeCount> kEntries{{
    {"claude", "Claude Code", "brain.head.profile", "ClaudeIcon", std::nullopt, "claude", "ANTHROPIC_API_KEY", true,
     true},
    {"gemini", "Gemini CLI", "sparkles", "GeminiIcon", "gemini", "gemini", "GOOGLE_API_KEY", true, true},
    {"codex", "Codex CLI", "chevron.left.forwardslash.chevron.right", "CodexIcon", "codex", "codex", "OPENAI_API_KEY",
     false, false},
    {"aider", "Aider", "wrench.and.screwdriver", "AiderIcon", "aider", "aider", std::nullopt, false, false},
    {"cursor", "Cursor CLI", "cursorarrow.rays", "CursorIcon", "cursor", "cursor", std::nullopt, false, true},
    {"windsurf", "Windsurf CLI", "wind", "WindsurfIcon", "windsurf", "windsurf", std::nullopt, false, true},
    {"amp", "Amp", "bolt.fill", "AmpIcon", "amp", "amp", std::nullopt, false, true},
    {"cline", "Cline", "command.circle", "ClineIcon", "cline", "cline", std::nullopt, false, true},
    {"copilot", "Copilot CLI", "airplane", "CopilotIcon", "gh", "gh", std::nullopt, false, true},
    {"custom", "Custom", "terminal", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false},
}};

const EngineEntry& entry(AIEngineType engine) noexcept { return kEntries[static_cast<std::size_t>(engine)]; }

}  // namespace

std::string_view rawValue(AIEngineType engine) noexcept { return entry(engine).raw; }

std::optional<AIEngineType> engineTypeFromRawValue(std::string_view text) noexcept {
    for (auto engine : kAllAIEngineTypes)
        if (entry(engine).raw == text) return engine;
    return std::nullopt;
}

std::string_view displayName(AIEngineType engine) noexcept { return entry(engine).displayName; }
std::string_view iconName(AIEngineType engine) noexcept { return entry(engine).iconName; }
std::optional<std::string_view> iconAsset(AIEngineType engine) noexcept { return entry(engine).iconAsset; }
std::optional<std::string_view> cliCommand(AIEngineType engine) noexcept { return entry(engine).cliCommand; }
std::optional<std::string_view> executableName(AIEngineType engine) noexcept { return entry(engine).executableName; }
std::optional<std::string_view> apiKeyEnvironmentVariable(AIEngineType engine) noexcept {
    return entry(engine).apiKeyVariable;
}
bool isClaudeOrGemini(AIEngineType engine) noexcept { return entry(engine).claudeOrGemini; }
bool hasMCPSettings(AIEngineType engine) noexcept { return entry(engine).mcpSettings; }

std::string greeting(AIEngineType engine) {
    const std::string name(displayName(engine));
    const std::array<std::string, 15> lines{
        name + " locked and loaded. What are we building?",
        "Your AI minion is ready. Command me, master.",
        name + " online. Let's write some beautiful code.",
        "Reporting for duty. Coffee not required (for me at least).",
        name + " initialized. Time to make some magic happen.",
        "Ready to rock. Just don't ask me to center a div... kidding, I got this.",
        "System online. Brain at 100%. Humility at 12%. Let's go.",
        name + " at your service. No bugs were harmed... yet.",
        "Connected and caffeinated (metaphorically). What's the mission?",
        "All systems go. Warning: may produce unreasonably good code.",
        name + " is up. Let's write some code!",
        "Engines on. Seatbelts fastened. Destination: production.",
        "I'm here, I'm ready, and I have mass opinions about tabs vs spaces.",
        name + " activated. Today's forecast: 100% chance of shipping.",
        "Online and dangerously motivated. What are we breaking... I mean building?",
    };
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, lines.size() - 1);
    return lines[pick(source)];
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, AIEngineType engine) {
    out = boost::json::string(rawValue(engine));
}

AIEngineType tag_invoke(boost::json::value_to_tag<AIEngineType>, const boost::json::value& value) {
    if (!value.is_string()) throw DecodingError("type mismatch: AIEngineType");
    auto engine = engineTypeFromRawValue(value.get_string());
    if (!engine) throw DecodingError("data corrupted: AIEngineType");
    return *engine;
}

}  // namespace bexil
