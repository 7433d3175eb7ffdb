#include "platform/linux/LogindPowerAssertions.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "PrivateBus.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

using bexil::testing::eventually;
using bexil::testing::FakeLogind;
using bexil::testing::PrivateBus;

constexpr auto kDisplay = PowerAssertionType::preventUserIdleDisplaySleep;
constexpr auto kSystem = PowerAssertionType::preventSystemSleep;

TEST(LogindPowerAssertionsTest, WithoutABusAssertionsAreOnlyRecorded) {
    LogindPowerAssertions assertions(bexil::testing::missingBusAddress());
    auto display = assertions.create(kDisplay, kSleepPreventionReason);
    auto system = assertions.create(kSystem, kSleepPreventionReason);
    EXPECT_TRUE(display.succeeded());
    EXPECT_TRUE(system.succeeded());
    EXPECT_NE(display.id, system.id);

    auto held = assertions.held();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].type, kDisplay);
    EXPECT_EQ(held[0].name, kSleepPreventionReason);
    EXPECT_FALSE(held[0].enforced);
    EXPECT_EQ(held[1].type, kSystem);
    EXPECT_FALSE(held[1].enforced);

    EXPECT_TRUE(assertions.release(display.id));
    EXPECT_FALSE(assertions.release(display.id));
    EXPECT_FALSE(assertions.release(0));
    ASSERT_EQ(assertions.held().size(), 1u);
    EXPECT_EQ(assertions.held()[0].id, system.id);
}

// Whatever this machine has (a system bus with logind, or none), the answer
// is consistent and nothing stays held.
TEST(LogindPowerAssertionsTest, SystemBusGivesAConsistentAnswer) {
    LogindPowerAssertions assertions;
    auto result = assertions.create(kDisplay, kSleepPreventionReason);
    if (result.succeeded()) {
        ASSERT_EQ(assertions.held().size(), 1u);
        EXPECT_TRUE(assertions.release(result.id));
    } else {
        EXPECT_LT(result.code, 0);
    }
    EXPECT_TRUE(assertions.held().empty());
}

using LogindBusTest = bexil::testing::PrivateBusTest;

TEST_F(LogindBusTest, BusWithoutLogindOnlyRecords) {
    LogindPowerAssertions assertions(address());
    auto result = assertions.create(kSystem, kSleepPreventionReason);
    EXPECT_TRUE(result.succeeded());
    ASSERT_EQ(assertions.held().size(), 1u);
    EXPECT_FALSE(assertions.held()[0].enforced);
}

TEST_F(LogindBusTest, EachAssertionHoldsAnInhibitorLockUntilReleased) {
    FakeLogind logind(address());
    ASSERT_TRUE(logind.ready());
    LogindPowerAssertions assertions(address());

    auto display = assertions.create(kDisplay, kSleepPreventionReason);
    auto system = assertions.create(kSystem, kSleepPreventionReason);
    ASSERT_TRUE(display.succeeded());
    ASSERT_TRUE(system.succeeded());
    for (const auto& held : assertions.held()) EXPECT_TRUE(held.enforced);

    auto locks = logind.inhibitors();
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].what, "idle");
    EXPECT_EQ(locks[1].what, "sleep");
    for (const auto& lock : locks) {
        EXPECT_EQ(lock.who, "Bexil");
        EXPECT_EQ(lock.why, "Bexil is streaming the screen to remote clients");
        EXPECT_EQ(lock.mode, "block");
        EXPECT_FALSE(FakeLogind::isReleased(lock));
    }

    // The bus daemon drops its own copy of a passed descriptor a moment
    // after delivering it, so the end of a lock shows with a short delay.
    EXPECT_TRUE(assertions.release(display.id));
    EXPECT_TRUE(eventually([&] { return FakeLogind::isReleased(locks[0]); }));
    EXPECT_FALSE(FakeLogind::isReleased(locks[1]));
    EXPECT_EQ(assertions.held().size(), 1u);
}

TEST_F(LogindBusTest, LocksEndWithTheObject) {
    FakeLogind logind(address());
    ASSERT_TRUE(logind.ready());
    {
        LogindPowerAssertions assertions(address());
        ASSERT_TRUE(assertions.create(kSystem, kSleepPreventionReason).succeeded());
        ASSERT_FALSE(FakeLogind::isReleased(logind.inhibitors().at(0)));
    }
    EXPECT_TRUE(eventually([&] { return FakeLogind::isReleased(logind.inhibitors().at(0)); }));
}

TEST_F(LogindBusTest, RefusedLockFailsWithItsCodeAndTheOtherStillHolds) {
    FakeLogind logind(address());
    ASSERT_TRUE(logind.ready());
    logind.refuse("sleep");
    LogindPowerAssertions assertions(address());

    auto display = assertions.create(kDisplay, kSleepPreventionReason);
    auto system = assertions.create(kSystem, kSleepPreventionReason);
    EXPECT_TRUE(display.succeeded());
    EXPECT_FALSE(system.succeeded());
    EXPECT_EQ(system.code, -EACCES);
    EXPECT_EQ(system.id, 0u);
    ASSERT_EQ(assertions.held().size(), 1u);
    EXPECT_EQ(assertions.held()[0].type, kDisplay);
}

TEST_F(LogindBusTest, BusGoingAwayFallsBackToRecording) {
    LogindPowerAssertions assertions(address());
    {
        FakeLogind logind(address());
        ASSERT_TRUE(logind.ready());
        ASSERT_TRUE(assertions.create(kDisplay, kSleepPreventionReason).succeeded());
        bus_->stop();
    }
    auto later = assertions.create(kSystem, kSleepPreventionReason);
    EXPECT_TRUE(later.succeeded());
    auto held = assertions.held();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_TRUE(held[0].enforced);
    EXPECT_FALSE(held[1].enforced);
}

}  // namespace
}  // namespace bexil
