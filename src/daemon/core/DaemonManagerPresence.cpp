// Presence: the "online" row kept fresh by the heartbeat, the access token
// kept fresh by its refresh and retries, and the relay brought back after
// the machine wakes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/core/DaemonManager.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

using Weak = std::weak_ptr<DaemonManager>;

asio::awaitable<void> beat(Weak weak) {
    if (auto daemon = weak.lock()) co_await daemon->sendHeartbeat();
}

asio::awaitable<void> refresh(Weak weak) {
    if (auto daemon = weak.lock()) co_await daemon->refreshAuthToken();
}

// Ends without refreshing when cancelled during its wait. The refresh runs
// as a task of its own, so a cancel that comes once the wait is over (the
// refresh failing again and replacing this retry) cannot cut it short.
asio::awaitable<void> retryRefresh(Weak weak, Clock& clock, Clock::Duration delay) {
    co_await sleepFor(clock, delay);
    // A cancel that came as the wait ended still wins.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (auto daemon = weak.lock()) asio::co_spawn(daemon->runtime().mainExecutor(), refresh(weak), asio::detached);
}

asio::awaitable<void> wakeSequence(std::shared_ptr<DaemonManager> daemon) {
    daemon->enableSleepPrevention();
    co_await daemon->updateMachineStatus("online");
    co_await daemon->refreshAuthToken();
    co_await daemon->forceRelayReconnect();
}

}  // namespace

asio::awaitable<void> DaemonManager::updateMachineStatus(std::string status) {
    auto self = shared_from_this();
    if (!machineId_) co_return;
    auto machineId = *machineId_;
    if (auto session = co_await backend_->currentSession()) cachedAuthToken_ = session->accessToken;
    std::optional<std::string> failure;
    try {
        boost::json::object columns{{"status", status},
                                    {"last_seen_at", formatInternetDateTime(runtime_.clock().wallNow())}};
        co_await backend_->updateMachine(machineId, std::move(columns));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) log("Heartbeat failed: " + *failure);
}

void DaemonManager::startHeartbeatTimer() {
    Weak weak = weak_from_this();
    auto main = runtime_.mainExecutor();
    heartbeatTimer_ = scheduleRepeating(runtime_.clock(), main, kHeartbeatInterval,
                                        [weak, main] { asio::co_spawn(main, beat(weak), asio::detached); });
}

void DaemonManager::startTokenRefreshTimer() {
    Weak weak = weak_from_this();
    auto main = runtime_.mainExecutor();
    tokenRefreshTimer_ = scheduleRepeating(runtime_.clock(), main, kTokenRefreshInterval,
                                           [weak, main] { asio::co_spawn(main, refresh(weak), asio::detached); });
}

asio::awaitable<void> DaemonManager::sendHeartbeat() {
    auto self = shared_from_this();
    co_await updateMachineStatus("online");
    bool connected = co_await relayClient_->isConnected();
    if (connected || isReconnectingRelay_) co_return;
    isReconnectingRelay_ = true;
    log("Heartbeat: relay is disconnected, forcing reconnect");
    co_await relayClient_->forceReconnect();
    isReconnectingRelay_ = false;
}

asio::awaitable<void> DaemonManager::refreshAuthToken() {
    auto self = shared_from_this();
    std::optional<std::string> token;
    std::string failure;
    try {
        token = co_await backend_->refreshSession();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (token) {
        cachedAuthToken_ = *token;
        co_await relayClient_->setAuthToken(*token);
        // Dropped, not cancelled: a retry already waiting still runs once.
        if (tokenRetryTask_) droppedTokenRetry_ = std::move(tokenRetryTask_);
        tokenRetryTask_.reset();
        log("Auth token refreshed successfully");
        co_return;
    }
    log("Auth token refresh failed: " + failure);
    // One retry pending at most, a dropped one included.
    if (tokenRetryTask_) tokenRetryTask_->cancel();
    if (droppedTokenRetry_) droppedTokenRetry_->cancel();
    droppedTokenRetry_.reset();
    tokenRetryTask_ =
        TaskHandle::spawn(runtime_.mainExecutor(), retryRefresh(weak_from_this(), runtime_.clock(), kTokenRetryDelay));
}

void DaemonManager::observeSleepWake() {
    Weak weak = weak_from_this();
    auto main = runtime_.mainExecutor();
    sleepObserver_ = sleepWakeNotifier_->addObserver(SleepWakeEvent::willSleep, main, [weak] {
        // The row stays "online" until missing heartbeats age it out.
        if (auto daemon = weak.lock()) daemon->log("System going to sleep");
    });
    wakeObserver_ = sleepWakeNotifier_->addObserver(SleepWakeEvent::didWake, main, [weak] {
        if (auto daemon = weak.lock()) daemon->runWakeSequence();
    });
}

void DaemonManager::runWakeSequence() {
    log("System woke from sleep — re-establishing connections");
    asio::co_spawn(runtime_.mainExecutor(), wakeSequence(shared_from_this()), asio::detached);
}

void DaemonManager::removeSleepWakeObservers() {
    sleepObserver_.reset();
    wakeObserver_.reset();
}

}  // namespace bexil
