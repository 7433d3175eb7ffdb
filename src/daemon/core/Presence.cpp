// Presence: the "online" row kept fresh by the heartbeat, the access token
// kept fresh by its refresh and retries, the power assertions, and the
// relay brought back after the machine wakes.
#include "daemon/core/Presence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/core/MachineKeyStore.hpp"
#include "shared/util/DateFormats.hpp"
#include "shared/util/Outcome.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

using Weak = std::weak_ptr<DaemonContext>;

// The part lives as long as the daemon: while `weak` locks, `presence` is
// there.
asio::awaitable<void> beat(Weak weak, Presence* presence) {
    if (auto daemon = weak.lock()) co_await presence->sendHeartbeat();
}

asio::awaitable<void> refresh(Weak weak, Presence* presence) {
    if (auto daemon = weak.lock()) co_await presence->refreshAuthToken();
}

// Ends without refreshing when cancelled during its wait. The refresh runs
// as a task of its own, so a cancel that comes once the wait is over (the
// refresh failing again and replacing this retry) cannot cut it short.
asio::awaitable<void> retryRefresh(Weak weak, Presence* presence, Clock& clock, Clock::Duration delay) {
    co_await sleepFor(clock, delay);
    // A cancel that came as the wait ended still wins.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (auto daemon = weak.lock()) asio::co_spawn(daemon->mainExecutor(), refresh(weak, presence), asio::detached);
}

}  // namespace

Presence::Presence(Runtime& runtime, DaemonContext& daemon, PublishedState& state, PresenceServices services)
    : runtime_(runtime), daemon_(daemon), state_(state), services_(std::move(services)) {}

Presence::~Presence() = default;

asio::awaitable<void> Presence::updateMachineStatus(std::string status) {
    auto hold = daemon_.weakContext().lock();
    if (!state_.machineId()) co_return;
    auto machineId = *state_.machineId();
    if (auto session = co_await services_.backend->currentSession()) cachedAuthToken_ = session->accessToken;
    auto updating = outcomeOf([&] {
        boost::json::object columns{{"status", status},
                                    {"last_seen_at", formatInternetDateTime(runtime_.clock().wallNow())}};
        return services_.backend->updateMachine(machineId, std::move(columns));
    });
    auto updated = co_await std::move(updating);
    if (updated.failure) daemon_.log("Heartbeat failed: " + *updated.failure);
}

void Presence::keepAlive() {
    startHeartbeatTimer();
    startTokenRefreshTimer();
    observeSleepWake();
    enableSleepPrevention();
}

void Presence::stop() {
    releaseSleepPrevention();
    daemon_.log("Sleep prevention disabled");
    removeSleepWakeObservers();
    heartbeatTimer_.reset();
    tokenRefreshTimer_.reset();
    if (tokenRetryTask_) tokenRetryTask_->cancel();
    tokenRetryTask_.reset();
    if (droppedTokenRetry_) droppedTokenRetry_->cancel();
    droppedTokenRetry_.reset();
    ++registrationRun_;
    if (registrationRetry_) registrationRetry_->cancel();
    registrationRetry_.reset();
    onLateRegistration_ = nullptr;
}

void Presence::startHeartbeatTimer() {
    auto weak = daemon_.weakContext();
    auto main = runtime_.mainExecutor();
    heartbeatTimer_ = scheduleRepeating(runtime_.clock(), main, kHeartbeatInterval,
                                        [weak, main, this] { asio::co_spawn(main, beat(weak, this), asio::detached); });
}

void Presence::startTokenRefreshTimer() {
    auto weak = daemon_.weakContext();
    auto main = runtime_.mainExecutor();
    tokenRefreshTimer_ = scheduleRepeating(runtime_.clock(), main, kTokenRefreshInterval, [weak, main, this] {
        asio::co_spawn(main, refresh(weak, this), asio::detached);
    });
}

asio::awaitable<void> Presence::sendHeartbeat() {
    auto hold = daemon_.weakContext().lock();
    co_await updateMachineStatus("online");
    bool connected = co_await services_.relay->isConnected();
    if (connected || isReconnectingRelay_) co_return;
    isReconnectingRelay_ = true;
    daemon_.log("Heartbeat: relay is disconnected, forcing reconnect");
    co_await services_.relay->forceReconnect();
    isReconnectingRelay_ = false;
}

asio::awaitable<void> Presence::refreshAuthToken() {
    auto hold = daemon_.weakContext().lock();
    std::optional<std::string> token;
    std::string failure;
    bool ended = false;
    try {
        token = co_await services_.backend->refreshSession();
    } catch (const SessionEndedError& error) {
        failure = error.what();
        ended = true;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (token) {
        cachedAuthToken_ = *token;
        co_await services_.relay->setAuthToken(*token);
        // Dropped, not cancelled: a retry already waiting still runs once.
        if (tokenRetryTask_) droppedTokenRetry_ = std::move(tokenRetryTask_);
        tokenRetryTask_.reset();
        daemon_.log("Auth token refreshed successfully");
        co_return;
    }
    daemon_.log("Auth token refresh failed: " + failure);
    if (ended) {
        // Nothing to retry: the window says so until the user signs in again.
        state_.setLastError("Signed out: the backend has ended this computer's session. Sign in again.");
        co_return;
    }
    // One retry pending at most, a dropped one included.
    if (tokenRetryTask_) tokenRetryTask_->cancel();
    if (droppedTokenRetry_) droppedTokenRetry_->cancel();
    droppedTokenRetry_.reset();
    tokenRetryTask_ = TaskHandle::spawn(runtime_.mainExecutor(),
                                        retryRefresh(daemon_.weakContext(), this, runtime_.clock(), kTokenRetryDelay));
}

void Presence::observeSleepWake() {
    auto weak = daemon_.weakContext();
    auto main = runtime_.mainExecutor();
    sleepObserver_ = services_.sleepWake->addObserver(SleepWakeEvent::willSleep, main, [weak] {
        // The row stays "online" until missing heartbeats age it out.
        if (auto daemon = weak.lock()) daemon->log("System going to sleep");
    });
    wakeObserver_ = services_.sleepWake->addObserver(SleepWakeEvent::didWake, main, [weak, this] {
        if (auto daemon = weak.lock()) runWakeSequence();
    });
}

void Presence::runWakeSequence() {
    daemon_.log("System woke from sleep — re-establishing connections");
    asio::co_spawn(runtime_.mainExecutor(), wakeSequence(), asio::detached);
}

asio::awaitable<void> Presence::wakeSequence() {
    auto hold = daemon_.weakContext().lock();
    enableSleepPrevention();
    co_await updateMachineStatus("online");
    co_await refreshAuthToken();
    co_await services_.relay->forceReconnect();
}

void Presence::removeSleepWakeObservers() {
    sleepObserver_.reset();
    wakeObserver_.reset();
}

void Presence::enableSleepPrevention() {
    // One assertion of each kind at most, so stop releases everything.
    releaseSleepPrevention();
    auto& power = *services_.power;
    auto display = power.create(PowerAssertionType::preventUserIdleDisplaySleep, kSleepPreventionReason);
    displaySleepAssertionID_ = display.succeeded() ? display.id : 0;
    auto system = power.create(PowerAssertionType::preventSystemSleep, kSleepPreventionReason);
    systemSleepAssertionID_ = system.succeeded() ? system.id : 0;
    // The log says what is held: nothing claims a lock no service keeps.
    auto outcome = [](const PowerAssertionResult& result) {
        return result.code == kNoPowerService ? std::string("no power service") : std::to_string(result.code);
    };
    if (display.succeeded() && system.succeeded()) {
        daemon_.log("Sleep prevention enabled (display + system)");
    } else if (display.code == kNoPowerService && system.code == kNoPowerService) {
        daemon_.log("Sleep prevention not held — no power service to take display or system sleep assertions");
    } else {
        daemon_.log("Sleep prevention partial — display: " + outcome(display) + ", system: " + outcome(system));
    }
}

void Presence::releaseSleepPrevention() {
    if (displaySleepAssertionID_ != 0) services_.power->release(displaySleepAssertionID_);
    displaySleepAssertionID_ = 0;
    if (systemSleepAssertionID_ != 0) services_.power->release(systemSleepAssertionID_);
    systemSleepAssertionID_ = 0;
}

void Presence::markOfflineOnQuit() {
    // The fields belong to the main actor: read them only on its thread, or
    // when no thread runs it any more.
    if (runtime_.isStarted() && !runtime_.onMainThread()) return;
    const auto& machineId = state_.machineId();
    if (!machineId || !cachedAuthToken_) return;
    boost::json::object columns{{"status", "offline"},
                                {"last_seen_at", formatInternetDateTime(runtime_.clock().wallNow())}};
    services_.backend->markMachineOfflineBlocking(
        *machineId, *cachedAuthToken_, columns,
        std::chrono::duration_cast<std::chrono::milliseconds>(kQuitRequestTimeout));
}

}  // namespace bexil
