// Ping, loss and reconnect.
#include "shared/phone/ConnectionManager.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace bexil::phone {

namespace asio = boost::asio;

// Two seconds per attempt, up to kReconnectCap: attempt 3 asks for 6 s. The clamp bounds the
// product at 60 s, so a huge count cannot overflow and a negative one gives zero.
Clock::Duration ConnectionManager::reconnectDelay(std::int64_t attempt) {
    return std::min<Clock::Duration>(std::chrono::seconds(2) * std::clamp<std::int64_t>(attempt, 0, 30), kReconnectCap);
}

void ConnectionManager::startPingTimer() {
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    pingTimer_ = services_.clock->schedule(services_.executor, kPingPeriod, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Rearmed before the tick, because pingTick may find the link dead and
        // handleConnectionLost must then be able to cancel this new timer.
        self->startPingTimer();
        self->pingTick();
    });
}

void ConnectionManager::pingTick() {
    auto now = services_.clock->now();
    // A ping is unanswered while the last pong is missing or older. No further ping goes out
    // meanwhile, so lastPingTime_ keeps marking when the silence began.
    if (lastPingTime_ && (!lastPongTime_ || *lastPongTime_ < *lastPingTime_)) {
        if (now - *lastPingTime_ > kDeadLink) handleConnectionLost();
        return;
    }
    lastPingTime_ = now;
    send(WSPacket(WSAction::ping));
}

void ConnectionManager::handleConnectionLost() {
    // A reconnect is pending or under way; only the failure of the attempt's
    // own link, before it came up, moves on to the next attempt, else a
    // relay that closes every socket at once would end the reconnecting.
    if (!isConnected && !isConnecting_ && reconnectAttempts_ != 0 && !reconnectInFlight_) return;
    reconnectInFlight_ = false;
    isConnected = false;
    isConnecting_ = false;
    // Both links are taken down, whichever one failed, so the next attempt starts from nothing.
    if (connection_) connection_->close();
    connection_.reset();
    closeRelay();
    pingTimer_.reset();
    scheduleReconnect();
}

void ConnectionManager::scheduleReconnect() {
    // The count returns to zero only when a link comes up, so this limit applies to consecutive
    // failed attempts.
    if (reconnectAttempts_ == maxReconnectAttempts) {
        errorMessage = "connection lost after " + std::to_string(maxReconnectAttempts) + " attempts";
        isReconnecting = false;
        return;
    }
    isReconnecting = true;
    ++reconnectAttempts_;
    auto delay = reconnectDelay(reconnectAttempts_);
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    reconnectTimer_ = services_.clock->schedule(services_.executor, delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // From here a failure belongs to this attempt, and handleConnectionLost lets it schedule
        // the next one.
        self->reconnectInFlight_ = true;
        asio::co_spawn(
            self->services_.executor,
            [self]() -> asio::awaitable<void> {
                // Either link logs in with the token, so it is refreshed before one is opened.
                co_await self->refreshToken();
                if (self->host_)
                    self->raceLANConnections();
                else
                    self->startRelay();
            },
            asio::detached);
    });
}

}  // namespace bexil::phone
