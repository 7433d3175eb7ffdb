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

TEST(LogindPowerAssertionsTest, WithoutABusNothingIsTakenAndTheAnswerSaysSo) {
    LogindPowerAssertions assertions(bexil::testing::missingBusAddress());
    for (auto type : {kDisplay, kSystem}) {
        auto result = assertions.create(type, kSleepPreventionReason);
        EXPECT_FALSE(result.succeeded());
        EXPECT_EQ(result.code, kNoPowerService);
        EXPECT_EQ(result.id, 0u);
    }
    EXPECT_TRUE(assertions.held().empty());
    EXPECT_FALSE(assertions.release(0));
    EXPECT_FALSE(assertions.release(1));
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

TEST_F(LogindBusTest, BusWithoutLogindTakesNothing) {
    LogindPowerAssertions assertions(address());
    auto result = assertions.create(kSystem, kSleepPreventionReason);
    EXPECT_EQ(result.code, kNoPowerService);
    EXPECT_TRUE(assertions.held().empty());
}

TEST_F(LogindBusTest, EachAssertionHoldsAnInhibitorLockUntilReleased) {
    FakeLogind logind(address());
    ASSERT_TRUE(logind.ready());
    LogindPowerAssertions assertions(address());

    auto display = assertions.create(kDisplay, kSleepPreventionReason);
    auto system = assertions.create(kSystem, kSleepPreventionReason);
    ASSERT_TRUE(display.succeeded());
    ASSERT_TRUE(system.succeeded());
    EXPECT_EQ(assertions.held().size(), 2u);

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

TEST_F(LogindBusTest, BusGoingAwayTakesNothingMoreButKeepsWhatIsHeld) {
    LogindPowerAssertions assertions(address());
    {
        FakeLogind logind(address());
        ASSERT_TRUE(logind.ready());
        ASSERT_TRUE(assertions.create(kDisplay, kSleepPreventionReason).succeeded());
        bus_->stop();
    }
    auto later = assertions.create(kSystem, kSleepPreventionReason);
    EXPECT_EQ(later.code, kNoPowerService);
    auto held = assertions.held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, kDisplay);
}

}  // namespace
}  // namespace bexil
