#include "shared/protocol/AgentPermissionConfig.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/MemoryUserDefaults.hpp"
#include "shared/util/Json.hpp"

namespace bexil {
namespace {

constexpr std::string_view kKey = "agent_permission_config";

void store(UserDefaults& defaults, std::string_view text) { defaults.setData(kKey, asBytes(text)); }

bool allDangerous(const AgentPermissionConfig& config) {
    for (auto engine : kAllAIEngineTypes)
        if (config.mode(engine) != PermissionMode::dangerous) return false;
    return true;
}

TEST(AgentPermissionConfigTest, ModeLookupIsExact) {
    EXPECT_EQ(permissionModeFromRawValue("safe"), PermissionMode::safe);
    EXPECT_EQ(permissionModeFromRawValue("dangerous"), PermissionMode::dangerous);
    for (std::string_view text : {"Safe", "DANGEROUS", "safe ", ""}) EXPECT_FALSE(permissionModeFromRawValue(text));
    EXPECT_EQ(rawValue(PermissionMode::safe), "safe");
    EXPECT_EQ(boost::json::value_from(PermissionMode::dangerous), boost::json::value("dangerous"));
}

TEST(AgentPermissionConfigTest, NothingStoredGivesAllDangerous) {
    MemoryUserDefaults defaults;
    EXPECT_FALSE(AgentPermissionConfig::hasStoredConfig(defaults));
    EXPECT_TRUE(allDangerous(AgentPermissionConfig::load(defaults)));
    EXPECT_TRUE(allDangerous(AgentPermissionConfig{}));
}

TEST(AgentPermissionConfigTest, CustomAlwaysRunsDangerous) {
    AgentPermissionConfig config;
    config.setMode(PermissionMode::safe, AIEngineType::custom);
    EXPECT_EQ(config.mode(AIEngineType::custom), PermissionMode::dangerous);
    EXPECT_EQ(config, AgentPermissionConfig{});
    config.setMode(PermissionMode::safe, AIEngineType::copilot);
    EXPECT_EQ(config.copilot, PermissionMode::safe);
    EXPECT_EQ(config.mode(AIEngineType::copilot), PermissionMode::safe);
}

TEST(AgentPermissionConfigTest, SaveAndLoadRoundTrip) {
    MemoryUserDefaults defaults;
    AgentPermissionConfig config;
    config.setMode(PermissionMode::safe, AIEngineType::claude);
    config.setMode(PermissionMode::safe, AIEngineType::gemini);
    config.setMode(PermissionMode::safe, AIEngineType::cline);
    config.save(defaults);
    EXPECT_TRUE(AgentPermissionConfig::hasStoredConfig(defaults));
    auto loaded = AgentPermissionConfig::load(defaults);
    EXPECT_EQ(loaded, config);
    EXPECT_EQ(loaded.mode(AIEngineType::gemini), PermissionMode::safe);
    EXPECT_EQ(loaded.mode(AIEngineType::codex), PermissionMode::dangerous);

    auto stored = json::parse(asText(*defaults.data(kKey))).as_object();
    EXPECT_EQ(stored.size(), 9u);
    EXPECT_EQ(stored.at("claude"), "safe");
    EXPECT_FALSE(stored.contains("custom"));
}

TEST(AgentPermissionConfigTest, UnreadableStoredConfigFallsBackToDefault) {
    const std::string nine = R"("codex":"dangerous","gemini":"dangerous","aider":"dangerous","cursor":"dangerous",)"
                             R"("windsurf":"dangerous","amp":"dangerous","cline":"dangerous")";
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases{
        {"missing copilot", R"({"claude":"safe",)" + nine + "}"},
        {"null entry", R"({"claude":"safe",)" + nine + R"(,"copilot":null})"},
        {"capitalised mode", R"({"claude":"Safe",)" + nine + R"(,"copilot":"safe"})"},
        {"other word", R"({"claude":"ask",)" + nine + R"(,"copilot":"safe"})"},
        {"not an object", R"(["safe"])"},
        {"not json", "safe"},
        {"empty bytes", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryUserDefaults defaults;
        store(defaults, c.text);
        EXPECT_TRUE(AgentPermissionConfig::hasStoredConfig(defaults));
        EXPECT_TRUE(allDangerous(AgentPermissionConfig::load(defaults)));
    }
}

TEST(AgentPermissionConfigTest, ExtraKeysAreIgnored) {
    MemoryUserDefaults defaults;
    store(defaults,
          R"({"claude":"safe","codex":"dangerous","gemini":"dangerous","aider":"dangerous","cursor":"dangerous",)"
          R"("windsurf":"dangerous","amp":"dangerous","cline":"dangerous","copilot":"safe","custom":"safe","x":1})");
    auto config = AgentPermissionConfig::load(defaults);
    EXPECT_EQ(config.claude, PermissionMode::safe);
    EXPECT_EQ(config.copilot, PermissionMode::safe);
    EXPECT_EQ(config.mode(AIEngineType::custom), PermissionMode::dangerous);
}

TEST(AgentPermissionConfigTest, StringValueUnderTheKeyIsNotStoredBytes) {
    MemoryUserDefaults defaults;
    defaults.setString(kKey, "{}");
    EXPECT_FALSE(AgentPermissionConfig::hasStoredConfig(defaults));
}

}  // namespace
}  // namespace bexil
