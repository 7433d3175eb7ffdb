/*
 * Builds the daemon and its services through DaemonComposition, without starting them, and checks
 * how they are wired. Each test makes its own folder, manual clock and runtime, in that order, so
 * that the clock outlives the runtime built on it. The checks cover what construction leaves
 * untouched, who routes each action, and which services and families are present.
 */
#include "app/DaemonComposition.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/ManualClock.hpp"
#include "support/TempFolder.hpp"

namespace bexil {
namespace {

DaemonEnvironment environment(std::filesystem::path home, std::filesystem::path data) {
    DaemonEnvironment environment;
    environment.homeFolder = std::move(home);
    environment.applicationSupport = std::move(data);
    environment.computerName = "test-mac";
    return environment;
}

TEST(DaemonCompositionTest, MakesADaemonThatTouchesNothingUntilStarted) {
    testing::TempFolder dir;
    testing::ManualClock clock;
    Runtime runtime(clock);
    auto daemon = DaemonComposition::makeDaemon(runtime, environment(dir.path() / "home", dir.path() / "data"));
    ASSERT_TRUE(daemon);
    EXPECT_TRUE(daemon->certificates());
    // The certificates slot is filled although the data folder does not exist, so building the
    // daemon wrote nothing there.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_FALSE(daemon->state().isRunning());
}

// A new action fails here until one family, or the daemon itself, routes it,
// even if only to ignore it or to answer it as unknown.
TEST(DaemonCompositionTest, EveryActionHasExactlyOneOwner) {
    testing::TempFolder dir;
    testing::ManualClock clock;
    Runtime runtime(clock);
    auto daemon = DaemonComposition::makeDaemon(runtime, environment(dir.path() / "home", dir.path() / "data"));
    const auto& routes = daemon->router().routes();
    for (auto action : kAllWSActions) {
        const auto& owners = routes.owners(action);
        EXPECT_EQ(owners.size(), 1u) << rawValue(action) << " has " << owners.size() << " owners";
        // The route is looked at only where one owner is certain. Going on to the next action,
        // rather than stopping, reports all misrouted actions in one run.
        if (owners.size() != 1) continue;
        const auto& route = routes[action];
        EXPECT_EQ(route.action, action);
        // A route's handler must agree with its reply kind: an immediate one has the immediate
        // handler set and the awaited one empty, and a route of any other kind has neither.
        EXPECT_EQ(bool(route.awaited), route.reply == RouteReply::awaited) << rawValue(action);
        EXPECT_EQ(bool(route.immediate), route.reply == RouteReply::immediate) << rawValue(action);
    }
}

TEST(DaemonCompositionTest, EveryServiceSlotIsFilled) {
    testing::TempFolder dir;
    testing::ManualClock clock;
    Runtime runtime(clock);
    auto services = DaemonComposition::services(runtime, environment(dir.path(), dir.path()));
    EXPECT_TRUE(services.backend);
    EXPECT_TRUE(services.relayClient);
    EXPECT_TRUE(services.agents);
    EXPECT_TRUE(services.keychain);
    EXPECT_TRUE(services.systemProbes);
    EXPECT_TRUE(services.certificates);
    std::vector<std::string> families;
    for (const auto& family : services.families) {
        EXPECT_TRUE(family.make) << family.name;
        families.push_back(family.name);
    }
    // The whole list is compared, so a family that is added, dropped or moved fails here.
    EXPECT_EQ(families, (std::vector<std::string>{"workspace", "stream", "terminal", "agents", "mobile"}));
}

}  // namespace
}  // namespace bexil
