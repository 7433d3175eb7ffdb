// Presence in virtual time: the heartbeat, the token refresh and its
// retries, sleep and wake, and the power assertions.
#include <boost/asio/co_spawn.hpp>

#include "daemon/core/LifecycleFixture.hpp"
#include "support/LoopbackHttpClient.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using testing::LifecycleTest;

// Forwards to the recording double and notes each call in a timeline.
class TimelinePowerAssertions final : public PowerAssertions {
public:
    TimelinePowerAssertions(std::shared_ptr<RecordingPowerAssertions> inner, std::vector<std::string>& timeline)
        : inner_(std::move(inner)), timeline_(timeline) {}
    PowerAssertionResult create(PowerAssertionType type, std::string_view name) override {
        timeline_.push_back("create " + std::string(rawValue(type)));
        return inner_->create(type, name);
    }
    bool release(std::uint32_t id) override {
        timeline_.push_back("release");
        return inner_->release(id);
    }
    std::vector<HeldPowerAssertion> held() const override { return inner_->held(); }

private:
    std::shared_ptr<RecordingPowerAssertions> inner_;
    std::vector<std::string>& timeline_;
};

class DaemonPresenceTest : public LifecycleTest {
protected:
    void advance(Clock::Duration by) {
        h->clock.advance(by, &h->runtime.mainContext());
        h->pump();
    }
    std::size_t presenceWrites() const { return requestsTo("PATCH", "/rest/v1/machines"); }
    std::size_t tokenRequests() const { return requestsTo("POST", "/auth/v1/token"); }
    long forcedReconnects() const {
        auto operations = h->doubles.relay->operations();
        return std::count(operations.begin(), operations.end(), "forceReconnect");
    }
    // What the wake test sees happen, in order; outlives the daemon (the
    // fixture's TearDown ends the daemon first).
    std::vector<std::string> timeline;

    void registered() {
        h->run(daemon().presence().registerMachine());
        ASSERT_TRUE(daemon().state().machineId());
        backend.clearRequests();
    }
};

TEST_F(DaemonPresenceTest, TheHeartbeatWritesOnlineEveryThirtySecondsAndForcesOneReconnectAtATime) {
    makeDaemon();
    registered();
    auto id = *daemon().state().machineId();
    h->doubles.relay->setConnected(true);
    // A forced reconnect that takes 45 s of virtual time.
    auto& clock = h->clock;
    h->doubles.relay->setForceReconnectHook([&clock]() { return sleepFor(clock, 45s); });
    daemon().presence().startHeartbeatTimer();

    advance(29s);
    EXPECT_EQ(presenceWrites(), 0u);
    advance(1s);
    // Each beat ends by asking after the relay; waiting for that keeps a
    // beat's late reply from reaching into the next 30 s.
    h->runUntil([&] { return presenceWrites() == 1 && h->doubles.relay->connectionChecks() == 1; });
    h->pump();
    EXPECT_EQ(str(rowWithId(id).at("status")), "online");
    EXPECT_EQ(forcedReconnects(), 0);
    EXPECT_EQ(daemon().presence().cachedAuthToken(), issued.accessToken);

    // The relay is down: one beat forces a reconnect, the next one, while
    // it still runs, only writes.
    h->doubles.relay->setConnected(false);
    advance(30s);
    h->runUntil([&] { return presenceWrites() == 2 && forcedReconnects() == 1; });
    EXPECT_TRUE(daemon().presence().isReconnectingRelay());
    advance(30s);

    h->runUntil([&] { return presenceWrites() == 3 && h->doubles.relay->connectionChecks() == 3; });
    h->pump();
    EXPECT_EQ(forcedReconnects(), 1);
    EXPECT_EQ(countLogged("Heartbeat: relay is disconnected, forcing reconnect"), 1u);

    // Once it has ended, a beat that finds the relay down forces another.
    advance(15s);
    EXPECT_FALSE(daemon().presence().isReconnectingRelay());
    advance(15s);
    h->runUntil([&] { return presenceWrites() == 4 && forcedReconnects() == 2; });
}

TEST_F(DaemonPresenceTest, AFailedPresenceWriteIsLoggedAndTheNextBeatTriesAgain) {
    makeDaemon();
    registered();
    h->doubles.relay->setConnected(true);
    access->failNext("updateMachine", "The Internet connection appears to be offline.");
    daemon().presence().startHeartbeatTimer();
    advance(30s);
    h->runUntil([&] { return logged("Heartbeat failed: The Internet connection appears to be offline."); });
    advance(30s);
    h->runUntil([&] { return presenceWrites() == 1; });
    EXPECT_FALSE(daemon().state().lastError());
}

TEST_F(DaemonPresenceTest, WithoutAMachineIdTheBeatOnlyLooksAfterTheRelay) {
    makeDaemon();
    daemon().presence().startHeartbeatTimer();
    advance(30s);
    h->runUntil([&] { return forcedReconnects() == 1; });
    EXPECT_EQ(presenceWrites(), 0u);
}

TEST_F(DaemonPresenceTest, AFailingRefreshIsRetriedEveryFiveMinutesWithOneRetryPending) {
    makeDaemon();
    backend.injectFault({"/auth/v1/token", 503, 0ms, false, -1, false});
    daemon().presence().startTokenRefreshTimer();
    EXPECT_EQ(h->clock.pendingTimers(), 1u);

    advance(2700s);
    h->runUntil([&] { return countLogged("Auth token refresh failed: ") == 1; });
    for (std::size_t failures = 2; failures <= 3; ++failures) {
        // The refresh timer and one retry, never more.
        EXPECT_EQ(h->clock.pendingTimers(), 2u);
        advance(299s);
        EXPECT_EQ(tokenRequests(), failures - 1);
        advance(1s);
        h->runUntil([&] { return countLogged("Auth token refresh failed: ") == failures; });
    }
    EXPECT_EQ(h->clock.pendingTimers(), 2u);
    EXPECT_FALSE(daemon().state().lastError());

    backend.clearFaults();
    advance(300s);
    h->runUntil([&] { return logged("Auth token refreshed successfully"); });
    EXPECT_EQ(daemon().presence().cachedAuthToken(), access->accessToken());
    EXPECT_NE(daemon().presence().cachedAuthToken(), issued.accessToken);
    EXPECT_EQ(h->doubles.relay->authToken(), access->accessToken());
    EXPECT_FALSE(daemon().presence().tokenRetryTask());
    EXPECT_EQ(h->clock.pendingTimers(), 1u);
}

// The refresh token was used up elsewhere longer ago than the backend takes
// it again, so the backend ends the session: said once in the log and in the
// window, and nothing retries what only a new sign-in mends.
TEST_F(DaemonPresenceTest, ASessionTheBackendEndedIsSaidOnceAndNotRetried) {
    backend.setRefreshTokenReuseInterval(0s);
    makeDaemon();
    testing::LoopbackHttpClient http(backend.port());
    auto used = http.send("POST", "/auth/v1/token?grant_type=refresh_token",
                          {{"apikey", backend.anonKey()}, {"Content-Type", "application/json"}},
                          boost::json::serialize(boost::json::object{{"refresh_token", issued.refreshToken}}));
    ASSERT_EQ(used.status, 200) << used.body;

    h->run(daemon().presence().refreshAuthToken());
    EXPECT_EQ(countLogged("Auth token refresh failed: the backend has ended this computer's session ("), 1u);
    EXPECT_NE(daemon().state().debugLog().find("); the user must sign in again"), std::string::npos);
    EXPECT_EQ(daemon().state().lastError(),
              "Signed out: the backend has ended this computer's session. Sign in again.");
    EXPECT_FALSE(daemon().presence().tokenRetryTask());
    advance(300s);
    h->pump();
    EXPECT_EQ(countLogged("Auth token refresh failed: "), 1u);
}

TEST_F(DaemonPresenceTest, ARetryAlreadyWaitingRunsOnceAfterASuccessfulRefresh) {
    makeDaemon();
    backend.injectFault({"/auth/v1/token", 503, 0ms, false, 1, false});
    h->run(daemon().presence().refreshAuthToken());
    EXPECT_EQ(countLogged("Auth token refresh failed: "), 1u);
    h->run(daemon().presence().refreshAuthToken());
    EXPECT_EQ(countLogged("Auth token refreshed successfully"), 1u);
    EXPECT_FALSE(daemon().presence().tokenRetryTask());

    advance(300s);
    h->runUntil([&] { return countLogged("Auth token refreshed successfully") == 2; });
    h->pump();
    EXPECT_EQ(h->clock.pendingTimers(), 0u);
    EXPECT_EQ(tokenRequests(), 3u);
}

TEST_F(DaemonPresenceTest, StopEndsAWaitingRetry) {
    makeDaemon();
    backend.injectFault({"/auth/v1/token", 503, 0ms, false, -1, false});
    h->run(daemon().presence().refreshAuthToken());
    ASSERT_TRUE(daemon().presence().tokenRetryTask());
    daemon().stop();
    h->pump();
    EXPECT_FALSE(daemon().presence().tokenRetryTask());
    advance(600s);
    EXPECT_EQ(tokenRequests(), 1u);
    EXPECT_EQ(countLogged("Auth token refresh failed: "), 1u);
}

TEST_F(DaemonPresenceTest, WakeRetakesTheAssertionsWritesOnlineRefreshesAndReconnectsInThatOrder) {
    auto recorded = std::make_shared<RecordingPowerAssertions>();
    access->setObserver([this](std::string_view operation) { timeline.emplace_back(operation); });
    h = std::make_unique<testing::DaemonHarness>(
        [this, recorded](DaemonServices& services, testing::DaemonHarness& self) {
            services.backend = access;
            access->setBlockingExecutor(self.runtime.blockingExecutor());
            services.powerAssertions = std::make_shared<TimelinePowerAssertions>(recorded, timeline);
        });
    registered();
    h->doubles.relay->setConnected(true);
    h->doubles.relay->setForceReconnectHook([this]() -> boost::asio::awaitable<void> {
        timeline.emplace_back("forceReconnect");
        co_return;
    });
    daemon().presence().enableSleepPrevention();
    daemon().presence().observeSleepWake();
    timeline.clear();

    h->doubles.sleepWake->fire(SleepWakeEvent::didWake);
    h->runUntil([&] { return !timeline.empty() && timeline.back() == "forceReconnect"; });
    EXPECT_EQ(timeline, (std::vector<std::string>{"release", "release", "create PreventUserIdleDisplaySleep",
                                                  "create PreventSystemSleep", "updateMachine:online", "refreshSession",
                                                  "forceReconnect"}));
    EXPECT_TRUE(logged("System woke from sleep — re-establishing connections"));
    EXPECT_EQ(recorded->heldCount(PowerAssertionType::preventUserIdleDisplaySleep), 1u);
    EXPECT_EQ(recorded->heldCount(PowerAssertionType::preventSystemSleep), 1u);
    EXPECT_EQ(str(rowWithId(*daemon().state().machineId()).at("status")), "online");

    // Going to sleep is only logged: the row stays online.
    timeline.clear();
    h->doubles.sleepWake->fire(SleepWakeEvent::willSleep);
    h->pump();
    EXPECT_TRUE(logged("System going to sleep"));
    EXPECT_TRUE(timeline.empty());

    // Removed observers hear nothing.
    daemon().presence().removeSleepWakeObservers();
    EXPECT_EQ(h->doubles.sleepWake->observerCount(SleepWakeEvent::didWake), 0u);
    h->doubles.sleepWake->fire(SleepWakeEvent::didWake);
    h->pump();
    EXPECT_EQ(countLogged("System woke from sleep"), 1u);

    // A stop after the wake leaves no assertion held.
    daemon().stop();
    EXPECT_TRUE(recorded->held().empty());
}

TEST_F(DaemonPresenceTest, APartlyRefusedSleepPreventionSaysWhichPartFailed) {
    makeDaemon();
    h->doubles.power->setResult(PowerAssertionType::preventSystemSleep, -13);
    daemon().presence().enableSleepPrevention();
    EXPECT_TRUE(logged("Sleep prevention partial — display: 0, system: -13"));
    EXPECT_NE(daemon().presence().displaySleepAssertionID(), 0u);
    EXPECT_EQ(daemon().presence().systemSleepAssertionID(), 0u);
    daemon().stop();
    EXPECT_TRUE(h->doubles.power->held().empty());
    EXPECT_TRUE(logged("Sleep prevention disabled"));
}

TEST_F(DaemonPresenceTest, WithoutAPowerServiceTheLogClaimsNoSleepPrevention) {
    makeDaemon();
    struct Case {
        int display, system;
        const char* line;
    };
    for (auto c : {Case{kNoPowerService, kNoPowerService,
                        "Sleep prevention not held — no power service to take display or system sleep assertions"},
                   Case{0, kNoPowerService, "Sleep prevention partial — display: 0, system: no power service"}}) {
        h->doubles.power->setResult(PowerAssertionType::preventUserIdleDisplaySleep, c.display);
        h->doubles.power->setResult(PowerAssertionType::preventSystemSleep, c.system);
        daemon().presence().enableSleepPrevention();
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_EQ(countLogged("Sleep prevention enabled"), 0u);
        EXPECT_EQ(daemon().presence().systemSleepAssertionID(), 0u);
    }
    daemon().stop();
    EXPECT_TRUE(h->doubles.power->held().empty());
}

}  // namespace
}  // namespace bexil
