/*
 * Checks which of an account's rows a machine takes as its own when it registers, and which
 * columns it then writes. The choice is driven by a table of cases, each with the machine's
 * hardware UUID, the rows found and the row expected. The column tests compare the JSON built for
 * a fixed time, and treat an insert as an update plus the owner.
 */
#include "daemon/core/MachineRegistration.hpp"

#include <cctype>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bexil {
namespace {

constexpr const char* kOurs = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";
constexpr const char* kOther = "5A0B9E61-0C2D-4E7F-9A11-22B3C4D5E6F7";

// A whole second, so the expected text stays the same when a test adds a fraction to it.
const Timestamp kNow = *parseInternetDateTime("2026-01-05T09:30:00Z");

Machine row(int n, std::optional<std::string> hardwareUuid) {
    Machine m;
    // The digit completes the twelve-digit last group, so n must be a single digit; the parse
    // result is dereferenced without a check.
    m.id = *parseUuid("00000000-0000-4000-8000-00000000000" + std::to_string(n));
    m.userId = *parseUuid("10203040-5060-4708-890a-0b0c0d0e0f10");
    m.hostname = "host-" + std::to_string(n);
    m.hardwareUuid = std::move(hardwareUuid);
    return m;
}

MachineRegistration registration(std::optional<std::string> hardwareUuid) {
    return {"Studio", "192.168.1.20", std::move(hardwareUuid), "OptiPlex 7090 (x86_64)"};
}

TEST(MachineRegistrationTest, ChoosesOnlyARowThatIsOursOrUnclaimed) {
    struct Case {
        const char* name;
        std::optional<std::string> ours;
        std::vector<Machine> rows;
        // The row number chosen, or 0 for a new row.
        int chosen;
    };
    std::string lowerOurs = kOurs;
    for (auto& c : lowerOurs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Taken together the cases say: a row with exactly our UUID wins, the first one if there are
    // several. A row with no UUID or an empty one is taken only when it is the single row.
    // Everything else means a new row, and a UUID that differs only in letter case counts as
    // another machine's.
    const std::vector<Case> cases{
        {"no rows", kOurs, {}, 0},
        {"one row with our UUID", kOurs, {row(1, kOurs)}, 1},
        {"one row of another machine", kOurs, {row(1, kOther)}, 0},
        {"one row without UUID", kOurs, {row(1, std::nullopt)}, 1},
        {"one row with an empty UUID", kOurs, {row(1, "")}, 1},
        {"two rows, the second ours", kOurs, {row(1, kOther), row(2, kOurs)}, 2},
        {"two rows, both ours: the first", kOurs, {row(1, kOurs), row(2, kOurs)}, 1},
        {"two rows, none ours", kOurs, {row(1, kOther), row(2, std::nullopt)}, 0},
        {"our UUID unknown, no rows", std::nullopt, {}, 0},
        {"our UUID unknown, one row without UUID", std::nullopt, {row(1, std::nullopt)}, 1},
        {"our UUID unknown, one row with a UUID", std::nullopt, {row(1, kOther)}, 0},
        {"our UUID unknown, two rows without UUID", std::nullopt, {row(1, std::nullopt), row(2, std::nullopt)}, 0},
        {"our UUID empty never matches an empty one", "", {row(1, ""), row(2, kOther)}, 0},
        {"letter case differs", kOurs, {row(1, lowerOurs)}, 0},
        {"letter case differs among two", kOurs, {row(1, lowerOurs), row(2, kOther)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = registration(c.ours).chooseRow(c.rows);
        if (c.chosen == 0) {
            EXPECT_FALSE(chosen.has_value());
        } else {
            ASSERT_TRUE(chosen.has_value());
            // Row numbers count from 1, so case value 2 means c.rows[1].
            EXPECT_EQ(chosen->id, c.rows[static_cast<std::size_t>(c.chosen - 1)].id);
            EXPECT_EQ(chosen->hostname, c.rows[static_cast<std::size_t>(c.chosen - 1)].hostname);
        }
    }
}

TEST(MachineRegistrationTest, UpdateColumnsCarryIdentityAndPresenceAsText) {
    auto columns = registration(kOurs).updateColumns(kNow);
    const boost::json::object expected{
        {"hostname", "Studio"},       {"status", "online"},     {"last_seen_at", "2026-01-05T09:30:00Z"},
        {"local_ip", "192.168.1.20"}, {"hardware_uuid", kOurs}, {"model_identifier", "OptiPlex 7090 (x86_64)"},
    };
    // Object equality ignores the order of the keys but not their number, so an extra column fails
    // as well as a wrong one.
    EXPECT_EQ(columns, expected);
}

TEST(MachineRegistrationTest, UnknownProbesAreLeftOutAndFractionsDropped) {
    MachineRegistration r{"Studio", "10.0.0.7", std::nullopt, std::nullopt};
    // Rounding would give 09:30:01 here; the expected text shows that the 999 ms are cut off.
    auto columns = r.updateColumns(kNow + std::chrono::milliseconds(999));
    EXPECT_FALSE(columns.contains("hardware_uuid"));
    EXPECT_FALSE(columns.contains("model_identifier"));
    EXPECT_FALSE(columns.contains("user_id"));
    EXPECT_EQ(columns.at("last_seen_at"), "2026-01-05T09:30:00Z");
    // What remains is hostname, status, last_seen_at and local_ip.
    EXPECT_EQ(columns.size(), 4u);
}

TEST(MachineRegistrationTest, InsertAddsTheOwnerAsUpperCaseUuid) {
    auto user = *parseUuid("10203040-5060-4708-890a-0b0c0d0e0f10");
    auto columns = registration(kOurs).insertColumns(kNow, user);
    EXPECT_EQ(columns.at("user_id"), "10203040-5060-4708-890A-0B0C0D0E0F10");
    // With the owner taken out, the rest must equal the update columns exactly, so a column added
    // to only one of the two fails here.
    auto withoutOwner = columns;
    withoutOwner.erase("user_id");
    EXPECT_EQ(withoutOwner, registration(kOurs).updateColumns(kNow));
}

}  // namespace
}  // namespace bexil
