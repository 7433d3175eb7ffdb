#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "platform/Clock.hpp"

namespace bexil::testing {

// Virtual time: nothing fires until the test advances the clock. Due
// callbacks are posted to their executors in order of their due time.
class ManualClock final : public Clock {
public:
    TimePoint now() const override;
    Timestamp wallNow() const override;
    std::unique_ptr<ScheduledTimer> schedule(boost::asio::any_io_executor executor, Duration delay,
                                             std::function<void()> fn) override;

    // Moves time forward by `delay`, firing every timer that falls due on the
    // way. With `context`, its ready handlers run after each firing, so
    // timers that callbacks schedule on the way fire too.
    void advance(Duration delay, boost::asio::io_context* context = nullptr);

    std::size_t pendingTimers() const;

private:
    struct Entry {
        boost::asio::any_io_executor executor;
        std::function<void()> fn;
    };
    // Shared with the timer handles, so a handle that outlives the clock
    // still cancels safely.
    struct State {
        std::mutex mutex;
        Duration elapsed{};
        std::uint64_t nextId = 0;
        std::map<std::pair<Duration, std::uint64_t>, Entry> timers;
    };
    class Handle;

    std::shared_ptr<State> state_ = std::make_shared<State>();
    Timestamp wallStart_ = std::chrono::system_clock::now();
};

}  // namespace bexil::testing
