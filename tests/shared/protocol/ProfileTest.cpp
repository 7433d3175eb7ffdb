#include "shared/protocol/Profile.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bexil {
namespace {

const Timestamp kNow = *parseBackendDate("2026-03-04T05:06:07.890");

boost::json::object row() { return {{"id", "12345678-1234-4234-8234-123456789abc"}, {"email", "me@example.com"}}; }

TEST(ProfileTest, MissingOrNullKeysTakeTheirDefaults) {
    for (bool asNull : {false, true}) {
        SCOPED_TRACE(asNull ? "null" : "missing");
        auto obj = row();
        if (asNull)
            for (auto key : {"display_name", "avatar_url", "voice_language", "agent_permissions", "onboarded",
                             "created_at", "updated_at"})
                obj[key] = nullptr;
        auto p = Profile::fromJson(obj, kNow);
        EXPECT_EQ(p.voiceLanguage, "en");
        EXPECT_FALSE(p.onboarded);
        EXPECT_EQ(p.createdAt, kNow);
        EXPECT_EQ(p.updatedAt, kNow);
        EXPECT_TRUE(p.agentPermissions.empty());
        EXPECT_FALSE(p.displayName);
        EXPECT_FALSE(p.avatarUrl);
    }
}

TEST(ProfileTest, AgentPermissionsDecodeTolerantly) {
    struct Case {
        const char* name;
        boost::json::value value;
        Profile::AgentPermissions expected;
    };
    const Profile::AgentPermissions claudeSafe{{"claude", "safe"}};
    const std::vector<Case> cases{
        {"object", boost::json::object{{"claude", "safe"}}, claudeSafe},
        {"json text", R"({"claude":"safe"})", claudeSafe},
        {"unknown entries kept", boost::json::object{{"robot", "careful"}}, {{"robot", "careful"}}},
        {"text not json", "claude=safe", {}},
        {"text of an array", R"(["safe"])", {}},
        {"text with a number value", R"({"claude":1})", {}},
        {"number", 5, {}},
        {"array", boost::json::array{"safe"}, {}},
        {"object with a number", boost::json::object{{"claude", "safe"}, {"codex", 1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto obj = row();
        obj["agent_permissions"] = c.value;
        obj["onboarded"] = true;
        auto p = Profile::fromJson(obj, kNow);
        EXPECT_EQ(p.agentPermissions, c.expected);
        EXPECT_TRUE(p.onboarded);
    }
}

TEST(ProfileTest, WrongTypesFailTheRecord) {
    struct Case {
        const char* key;
        boost::json::value value;
    };
    const std::vector<Case> cases{
        {"onboarded", "true"},        {"id", "me"}, {"email", 3}, {"voice_language", 1}, {"display_name", false},
        {"created_at", "03/04/2026"},
    };
    for (const auto& c : cases) {
        auto obj = row();
        obj[c.key] = c.value;
        EXPECT_THROW(Profile::fromJson(obj, kNow), DecodingError) << c.key;
    }
    auto noEmail = row();
    noEmail.erase("email");
    EXPECT_THROW(Profile::fromJson(noEmail, kNow), DecodingError);
}

TEST(ProfileTest, DangerousUnlessExactlySafe) {
    auto p = Profile::fromJson(row(), kNow);
    for (auto engine : kAllAIEngineTypes) EXPECT_TRUE(p.isDangerousMode(engine));
    p.agentPermissions = {{"codex", "safe"}};
    EXPECT_FALSE(p.isDangerousMode(AIEngineType::codex));
    EXPECT_TRUE(p.isDangerousMode(AIEngineType::claude));
    p.agentPermissions = {{"codex", "Safe"}, {"custom", "safe"}};
    EXPECT_TRUE(p.isDangerousMode(AIEngineType::codex));
    EXPECT_FALSE(p.isDangerousMode(AIEngineType::custom));
}

TEST(ProfileTest, NameOrEmail) {
    auto p = Profile::fromJson(row(), kNow);
    EXPECT_EQ(p.nameOrEmail(), "me@example.com");
    p.displayName = "";
    EXPECT_EQ(p.nameOrEmail(), "me@example.com");
    p.displayName = "Me";
    EXPECT_EQ(p.nameOrEmail(), "Me");
}

TEST(ProfileTest, EncodesPermissionsAsAnObjectAndLeavesOutAbsentNames) {
    auto obj = row();
    obj["agent_permissions"] = R"({"claude":"safe"})";
    obj["created_at"] = "2026-01-01T00:00:00Z";
    auto encoded = Profile::fromJson(obj, kNow).toJson();
    EXPECT_FALSE(encoded.contains("display_name"));
    EXPECT_FALSE(encoded.contains("avatar_url"));
    ASSERT_TRUE(encoded.at("agent_permissions").is_object());
    EXPECT_EQ(encoded.at("agent_permissions").at("claude"), "safe");
    EXPECT_EQ(encoded.at("voice_language"), "en");
    EXPECT_EQ(encoded.at("onboarded"), false);
    EXPECT_EQ(encoded.at("id"), "12345678-1234-4234-8234-123456789ABC");
    EXPECT_EQ(encoded.at("created_at"), "2026-01-01T00:00:00.000");
    EXPECT_EQ(encoded.at("updated_at"), "2026-03-04T05:06:07.890");
    EXPECT_EQ(encoded.size(), 7u);

    auto p = Profile::fromJson(encoded, kNow);
    p.displayName = "Me";
    p.avatarUrl = "https://example.com/a.png";
    auto back = Profile::fromJson(p.toJson(), kNow);
    EXPECT_EQ(back.displayName, "Me");
    EXPECT_EQ(back.avatarUrl, "https://example.com/a.png");
    EXPECT_EQ(back.agentPermissions, p.agentPermissions);
}

}  // namespace
}  // namespace bexil
