#include "shared/protocol/ChatMessage.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "shared/util/Json.hpp"

namespace bexil {
namespace {

boost::json::object row() {
    return {
        {"id", "5E0D7C4A-3B1F-4E0C-9A8B-1C2D3E4F5A6B"},
        {"workspace_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
        {"tab_id", "tab-1"},
        {"role", "assistant"},
        {"content", "Done."},
        {"created_at", "2026-01-31T09:15:02.123"},
    };
}

TEST(ChatMessageTest, DecodesAndRoundTrips) {
    auto message = ChatMessage::fromJson(row());
    EXPECT_EQ(uuidUpper(message.workspaceId), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(message.role, ChatMessage::MessageRole::assistant);
    EXPECT_EQ(formatBackendDate(message.createdAt), "2026-01-31T09:15:02.123");

    auto encoded = message.toJson();
    EXPECT_EQ(encoded.size(), 6u);
    EXPECT_EQ(encoded.at("workspace_id"), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    auto again = ChatMessage::fromJson(json::parse(json::toText(encoded)));
    EXPECT_EQ(again.id, message.id);
    EXPECT_EQ(again.workspaceId, message.workspaceId);
    EXPECT_EQ(again.tabId, message.tabId);
    EXPECT_EQ(again.role, message.role);
    EXPECT_EQ(again.content, message.content);
    EXPECT_EQ(again.createdAt, message.createdAt);
}

TEST(ChatMessageTest, EveryKeyIsRequiredAndChecked) {
    struct Case {
        const char* name;
        const char* key;
        boost::json::value value;  // null: remove the key
        bool remove;
    };
    const std::vector<Case> cases{
        {"system role", "role", "system", false},       {"capitalised role", "role", "User", false},
        {"no tab id", "tab_id", nullptr, true},         {"null content", "content", nullptr, false},
        {"id not a uuid", "id", "not-a-uuid", false},   {"workspace id a number", "workspace_id", 7, false},
        {"bad date", "created_at", "yesterday", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto obj = row();
        if (c.remove)
            obj.erase(c.key);
        else
            obj[c.key] = c.value;
        EXPECT_THROW(ChatMessage::fromJson(obj), DecodingError);
    }
    auto extra = row();
    extra["unknown"] = 1;
    EXPECT_NO_THROW(ChatMessage::fromJson(extra));
}

}  // namespace
}  // namespace bexil
