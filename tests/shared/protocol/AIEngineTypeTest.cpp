#include "shared/protocol/AIEngineType.hpp"

#include <set>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "shared/util/Json.hpp"

namespace bexil {
namespace {

using Text = std::optional<std::string_view>;

struct CatalogueRow {
    AIEngineType engine;
    std::string_view raw, display, icon;
    Text asset, command, executable, apiKey;
    bool claudeOrGemini, mcp;
};

const std::vector<CatalogueRow> kCatalogue{
    {AIEngineType::claude, "claude", "Claude Code", "brain.head.profile", "ClaudeIcon", std::nullopt, "claude",
     "ANTHROPIC_API_KEY", true, true},
    {AIEngineType::gemini, "gemini", "Gemini CLI", "sparkles", "GeminiIcon", "gemini", "gemini", "GOOGLE_API_KEY", true,
     true},
    {AIEngineType::codex, "codex", "Codex CLI", "chevron.left.forwardslash.chevron.right", "CodexIcon", "codex",
     "codex", "OPENAI_API_KEY", false, false},
    {AIEngineType::aider, "aider", "Aider", "wrench.and.screwdriver", "AiderIcon", "aider", "aider", std::nullopt,
     false, false},
    {AIEngineType::cursor, "cursor", "Cursor CLI", "cursorarrow.rays", "CursorIcon", "cursor", "cursor", std::nullopt,
     false, true},
    {AIEngineType::windsurf, "windsurf", "Windsurf CLI", "wind", "WindsurfIcon", "windsurf", "windsurf", std::nullopt,
     false, true},
    {AIEngineType::amp, "amp", "Amp", "bolt.fill", "AmpIcon", "amp", "amp", std::nullopt, false, true},
    {AIEngineType::cline, "cline", "Cline", "command.circle", "ClineIcon", "cline", "cline", std::nullopt, false, true},
    {AIEngineType::copilot, "copilot", "Copilot CLI", "airplane", "CopilotIcon", "gh", "gh", std::nullopt, false, true},
    {AIEngineType::custom, "custom", "Custom", "terminal", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     false, false},
};

TEST(AIEngineTypeTest, CatalogueInDeclarationOrder) {
    ASSERT_EQ(kAllAIEngineTypes.size(), kCatalogue.size());
    for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
        const auto& row = kCatalogue[i];
        SCOPED_TRACE(std::string(row.raw));
        EXPECT_EQ(kAllAIEngineTypes[i], row.engine);
        EXPECT_EQ(rawValue(row.engine), row.raw);
        EXPECT_EQ(engineTypeFromRawValue(row.raw), row.engine);
        EXPECT_EQ(displayName(row.engine), row.display);
        EXPECT_EQ(iconName(row.engine), row.icon);
        EXPECT_EQ(iconAsset(row.engine), row.asset);
        EXPECT_EQ(cliCommand(row.engine), row.command);
        EXPECT_EQ(executableName(row.engine), row.executable);
        EXPECT_EQ(apiKeyEnvironmentVariable(row.engine), row.apiKey);
        EXPECT_EQ(isClaudeOrGemini(row.engine), row.claudeOrGemini);
        EXPECT_EQ(hasMCPSettings(row.engine), row.mcp);
    }
}

TEST(AIEngineTypeTest, LookupIsExactAndCaseSensitive) {
    for (std::string_view text : {"Claude", "claude ", " claude", "gh", "", "CUSTOM", "copilot\n"})
        EXPECT_FALSE(engineTypeFromRawValue(text)) << '"' << text << '"';
    EXPECT_EQ(engineTypeFromRawValue("copilot"), AIEngineType::copilot);
}

TEST(AIEngineTypeTest, JsonIsTheIdentifierAndUnknownFails) {
    EXPECT_EQ(boost::json::value_from(AIEngineType::windsurf), boost::json::value("windsurf"));
    EXPECT_EQ(boost::json::value_to<AIEngineType>(boost::json::value("amp")), AIEngineType::amp);
    EXPECT_THROW(boost::json::value_to<AIEngineType>(boost::json::value("Amp")), DecodingError);
    EXPECT_THROW(boost::json::value_to<AIEngineType>(boost::json::value(3)), DecodingError);
}

std::set<std::string> expectedGreetings(std::string_view name) {
    const std::string n(name);
    return {
        n + " locked and loaded. What are we building?",
        "Your AI minion is ready. Command me, master.",
        n + " online. Let's write some beautiful code.",
        "Reporting for duty. Coffee not required (for me at least).",
        n + " initialized. Time to make some magic happen.",
        "Ready to rock. Just don't ask me to center a div... kidding, I got this.",
        "System online. Brain at 100%. Humility at 12%. Let's go.",
        n + " at your service. No bugs were harmed... yet.",
        "Connected and caffeinated (metaphorically). What's the mission?",
        "All systems go. Warning: may produce unreasonably good code.",
        n + " is up. Let's write some code!",
        "Engines on. Seatbelts fastened. Destination: production.",
        "I'm here, I'm ready, and I have mass opinions about tabs vs spaces.",
        n + " activated. Today's forecast: 100% chance of shipping.",
        "Online and dangerously motivated. What are we breaking... I mean building?",
    };
}

TEST(AIEngineTypeTest, GreetingReachesEveryLineAndOnlyThose) {
    for (auto engine : {AIEngineType::claude, AIEngineType::copilot}) {
        const auto expected = expectedGreetings(displayName(engine));
        ASSERT_EQ(expected.size(), 15u);
        std::set<std::string> seen;
        // 15 * (14/15)^1500 is far below one in a billion.
        for (int i = 0; i < 1500; ++i) {
            auto line = greeting(engine);
            ASSERT_TRUE(expected.contains(line)) << line;
            seen.insert(line);
        }
        EXPECT_EQ(seen, expected);
    }
    EXPECT_TRUE(expectedGreetings("Claude Code").contains("Claude Code is up. Let's write some code!"));
}

}  // namespace
}  // namespace bexil
