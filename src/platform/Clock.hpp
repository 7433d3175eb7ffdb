#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shared/util/DateFormats.hpp"

namespace bexil {

// A scheduled call; destroying or cancelling it before it fires means it
// never runs.
class ScheduledTimer {
public:
    virtual ~ScheduledTimer() = default;
    virtual void cancel() = 0;
};

// Every timer and every reading of the time goes through a Clock, so tests
// can run long intervals (heartbeats, bans, retries) in virtual time.
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // Monotonic time, for intervals and deadlines.
    virtual TimePoint now() const = 0;
    // Wall-clock time, for timestamps and expiries.
    virtual Timestamp wallNow() const = 0;

    // Posts `fn` to `executor` once `delay` has passed.
    virtual std::unique_ptr<ScheduledTimer> schedule(boost::asio::any_io_executor executor, Duration delay,
                                                     std::function<void()> fn) = 0;
};

// Real time, on asio steady timers.
class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    Timestamp wallNow() const override;
    std::unique_ptr<ScheduledTimer> schedule(boost::asio::any_io_executor executor, Duration delay,
                                             std::function<void()> fn) override;
};

// Calls `tick` on `executor` after `firstDelay`, then every `interval`,
// until the handle is cancelled or destroyed, also from inside `tick`. The
// next tick is armed before `tick` runs, so a tick never waits for the work
// the previous one started.
std::unique_ptr<ScheduledTimer> scheduleRepeating(Clock& clock, boost::asio::any_io_executor executor,
                                                  Clock::Duration interval, std::function<void()> tick);
std::unique_ptr<ScheduledTimer> scheduleRepeating(Clock& clock, boost::asio::any_io_executor executor,
                                                  Clock::Duration firstDelay, Clock::Duration interval,
                                                  std::function<void()> tick);

// Suspends the calling coroutine for `delay` on `clock`. Cancelling the
// coroutine (closing its cancellation slot) ends the wait early with
// operation_aborted.
boost::asio::awaitable<void> sleepFor(Clock& clock, Clock::Duration delay);

}  // namespace bexil
