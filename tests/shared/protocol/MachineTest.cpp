#include "shared/protocol/Machine.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "shared/util/Json.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;

const Timestamp kNow = *parseBackendDate("2026-05-06T12:00:00.000");

boost::json::object row() {
    return {
        {"id", "0f0e0d0c-0b0a-4908-8706-050403020100"},
        {"user_id", "10203040-5060-4708-890a-0b0c0d0e0f10"},
        {"hostname", "studio.local"},
        {"status", "online"},
        {"created_at", "2026-01-01T00:00:00.000"},
    };
}

TEST(MachineTest, OnlineOnlyWhenSeenWithinTwoMinutes) {
    struct Case {
        const char* name;
        const char* status;
        std::optional<boost::json::value> lastSeen;
        bool online;
    };
    const std::vector<Case> cases{
        {"119 s ago", "online", boost::json::value("2026-05-06T11:58:01.000"), true},
        {"119.999 s ago", "online", boost::json::value("2026-05-06T11:58:00.001"), true},
        {"120 s ago", "online", boost::json::value("2026-05-06T11:58:00.000"), false},
        {"an hour ago", "online", boost::json::value("2026-05-06T11:00:00.000"), false},
        {"in the future", "online", boost::json::value("2026-05-06T12:10:00.000"), true},
        {"never seen", "online", std::nullopt, false},
        {"null last seen", "online", boost::json::value(nullptr), false},
        {"offline just now", "offline", boost::json::value("2026-05-06T12:00:00.000"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto obj = row();
        obj["status"] = c.status;
        if (c.lastSeen) obj["last_seen_at"] = *c.lastSeen;
        EXPECT_EQ(Machine::fromJson(obj).isOnline(kNow), c.online);
    }
}

TEST(MachineTest, StatusIsStrictAlsoInsideAList) {
    for (const char* status : {"away", "Online", ""}) {
        auto obj = row();
        obj["status"] = status;
        EXPECT_THROW(Machine::fromJson(obj), DecodingError) << status;
    }
    auto bad = row();
    bad["status"] = "sleeping";
    boost::json::array rows{row(), bad};
    auto decodeAll = [&] {
        std::vector<Machine> out;
        for (const auto& r : rows) out.push_back(Machine::fromJson(r));
        return out;
    };
    EXPECT_THROW(decodeAll(), DecodingError);
}

TEST(MachineTest, NameAndIcon) {
    auto m = Machine::fromJson(row());
    EXPECT_EQ(m.name(), "studio.local");
    m.displayName = "";
    EXPECT_EQ(m.name(), "");
    m.displayName = "Desk";
    EXPECT_EQ(m.name(), "Desk");

    struct Case {
        std::optional<std::string> model;
        std::string_view icon;
    };
    const std::vector<Case> cases{
        {std::nullopt, "desktopcomputer"},
        {"Mac mini (Mac14,3)", "macmini"},
        {"Mac Studio (Mac13,1)", "macstudio"},
        {"Mac Pro (MacPro7,1)", "macpro.gen3"},
        {"MacBook Air (Mac14,2)", "laptopcomputer"},
        {"MacBook Pro (Mac15,7)", "laptopcomputer"},
        {"iMac (iMac21,1)", "desktopcomputer"},
        {"Mac14,3", "desktopcomputer"},
        {"MAC MINI", "macmini"},
        {"", "desktopcomputer"},
    };
    for (const auto& c : cases) {
        m.modelIdentifier = c.model;
        EXPECT_EQ(m.iconName(), c.icon) << c.model.value_or("(none)");
    }
}

TEST(MachineTest, EncodingLeavesOutAbsentOptionals) {
    auto encoded = Machine::fromJson(row()).toJson();
    std::vector<std::string> keys;
    for (const auto& kv : encoded) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "hostname", "status", "created_at"}));
    EXPECT_EQ(encoded.at("id"), "0F0E0D0C-0B0A-4908-8706-050403020100");

    auto full = row();
    full["hardware_uuid"] = "ABC";
    full["display_name"] = "Desk";
    full["local_ip"] = "192.168.1.4";
    full["model_identifier"] = "Mac mini (Mac14,3)";
    full["last_seen_at"] = "2026-05-06T11:59:30.5";
    full["ignored"] = 1;
    auto m = Machine::fromJson(full);
    auto again = m.toJson();
    EXPECT_EQ(again.size(), Machine::kCodingKeys.size());
    for (auto key : Machine::kCodingKeys) EXPECT_TRUE(again.contains(key)) << key;
    EXPECT_EQ(again.at("last_seen_at"), "2026-05-06T11:59:30.500");
    auto back = Machine::fromJson(again);
    EXPECT_EQ(back.lastSeenAt, m.lastSeenAt);
    EXPECT_EQ(back.localIp, "192.168.1.4");
    EXPECT_TRUE(back.isOnline(kNow));
}

TEST(MachineTest, RequiredKeysAndTypes) {
    for (auto key : {"id", "user_id", "hostname", "status", "created_at"}) {
        auto obj = row();
        obj.erase(key);
        EXPECT_THROW(Machine::fromJson(obj), DecodingError) << key;
    }
    auto obj = row();
    obj["local_ip"] = 17;
    EXPECT_THROW(Machine::fromJson(obj), DecodingError);
}

}  // namespace
}  // namespace bexil
