#include "platform/Clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bexil {
namespace asio = boost::asio;

namespace {

class SteadyTimer final : public ScheduledTimer {
public:
    explicit SteadyTimer(std::shared_ptr<asio::steady_timer> timer) : timer_(std::move(timer)) {}
    ~SteadyTimer() override { cancel(); }
    void cancel() override {
        if (auto t = timer_.lock()) t->cancel();
    }

private:
    std::weak_ptr<asio::steady_timer> timer_;
};

class RepeatingTimer final : public ScheduledTimer {
public:
    RepeatingTimer(Clock& clock, asio::any_io_executor executor, Clock::Duration interval, std::function<void()> tick)
        : state_(std::make_shared<State>(State{clock, std::move(executor), interval, std::move(tick), nullptr})) {}
    ~RepeatingTimer() override { cancel(); }
    void cancel() override {
        if (!state_) return;
        state_->next.reset();
        state_.reset();
    }

    void arm(Clock::Duration delay) { arm(state_, delay); }

private:
    struct State {
        Clock& clock;
        asio::any_io_executor executor;
        Clock::Duration interval;
        std::function<void()> tick;
        std::unique_ptr<ScheduledTimer> next;
    };

    static void arm(const std::shared_ptr<State>& state, Clock::Duration delay) {
        std::weak_ptr<State> weak = state;
        state->next = state->clock.schedule(state->executor, delay, [weak] {
            // Held for the tick, which may cancel the timer.
            auto current = weak.lock();
            if (!current) return;
            arm(current, current->interval);
            current->tick();
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<ScheduledTimer> scheduleRepeating(Clock& clock, asio::any_io_executor executor,
                                                  Clock::Duration interval, std::function<void()> tick) {
    return scheduleRepeating(clock, std::move(executor), interval, interval, std::move(tick));
}

std::unique_ptr<ScheduledTimer> scheduleRepeating(Clock& clock, asio::any_io_executor executor,
                                                  Clock::Duration firstDelay, Clock::Duration interval,
                                                  std::function<void()> tick) {
    auto timer = std::make_unique<RepeatingTimer>(clock, std::move(executor), interval, std::move(tick));
    timer->arm(firstDelay);
    return timer;
}

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

Timestamp SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

std::unique_ptr<ScheduledTimer> SystemClock::schedule(asio::any_io_executor executor, Duration delay,
                                                      std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(executor, delay);
    timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
        if (!ec) fn();
    });
    return std::make_unique<SteadyTimer>(timer);
}

asio::awaitable<void> sleepFor(Clock& clock, Clock::Duration delay) {
    auto executor = co_await asio::this_coro::executor;
    // The clock decides when the wait ends by cancelling a timer that would
    // otherwise wait forever; this serves real and virtual clocks alike.
    asio::steady_timer gate(executor, asio::steady_timer::time_point::max());
    bool fired = false;
    auto scheduled = clock.schedule(executor, delay, [&gate, &fired] {
        fired = true;
        gate.cancel();
    });
    boost::system::error_code ec;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!fired) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace bexil
