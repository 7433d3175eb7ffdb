#include "support/ManualClock.hpp"

#include <boost/asio/post.hpp>

namespace bexil::testing {

class ManualClock::Handle final : public ScheduledTimer {
public:
    Handle(std::shared_ptr<State> state, std::pair<Duration, std::uint64_t> key)
        : state_(std::move(state)), key_(key) {}
    ~Handle() override { cancel(); }
    void cancel() override {
        std::lock_guard lock(state_->mutex);
        state_->timers.erase(key_);
    }

private:
    std::shared_ptr<State> state_;
    std::pair<Duration, std::uint64_t> key_;
};

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return TimePoint{} + std::chrono::hours(1) + state_->elapsed;
}

Timestamp ManualClock::wallNow() const {
    std::lock_guard lock(state_->mutex);
    return wallStart_ + std::chrono::duration_cast<Timestamp::duration>(state_->elapsed);
}

std::unique_ptr<ScheduledTimer> ManualClock::schedule(boost::asio::any_io_executor executor, Duration delay,
                                                      std::function<void()> fn) {
    std::lock_guard lock(state_->mutex);
    auto key = std::make_pair(state_->elapsed + std::max(delay, Duration::zero()), state_->nextId++);
    state_->timers.emplace(key, Entry{std::move(executor), std::move(fn)});
    return std::make_unique<Handle>(state_, key);
}

void ManualClock::advance(Duration delay, boost::asio::io_context* context) {
    Duration target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->elapsed + delay;
    }
    if (context) context->poll();
    for (;;) {
        Entry entry;
        {
            std::lock_guard lock(state_->mutex);
            auto it = state_->timers.begin();
            if (it == state_->timers.end() || it->first.first > target) {
                state_->elapsed = target;
                break;
            }
            state_->elapsed = it->first.first;
            entry = std::move(it->second);
            state_->timers.erase(it);
        }
        boost::asio::post(entry.executor, std::move(entry.fn));
        if (context) {
            context->restart();
            context->poll();
        }
    }
    if (context) {
        context->restart();
        context->poll();
    }
}

std::size_t ManualClock::pendingTimers() const {
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
}

}  // namespace bexil::testing
