#include "support/ManualClock.hpp"

#include <boost/asio/post.hpp>

namespace bexil::testing {

class ManualClock::Handle final : public ScheduledTimer {
public:
    Handle(ManualClock& clock, std::pair<Duration, std::uint64_t> key) : clock_(clock), key_(key) {}
    ~Handle() override { cancel(); }
    void cancel() override {
        std::lock_guard lock(clock_.mutex_);
        clock_.timers_.erase(key_);
    }

private:
    ManualClock& clock_;
    std::pair<Duration, std::uint64_t> key_;
};

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return TimePoint{} + std::chrono::hours(1) + elapsed_;
}

Timestamp ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<Timestamp::duration>(elapsed_);
}

std::unique_ptr<ScheduledTimer> ManualClock::schedule(boost::asio::any_io_executor executor, Duration delay,
                                                      std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(elapsed_ + std::max(delay, Duration::zero()), nextId_++);
    timers_.emplace(key, Entry{std::move(executor), std::move(fn)});
    return std::make_unique<Handle>(*this, key);
}

void ManualClock::advance(Duration delay, boost::asio::io_context* context) {
    Duration target;
    {
        std::lock_guard lock(mutex_);
        target = elapsed_ + delay;
    }
    if (context) context->poll();
    for (;;) {
        Entry entry;
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.begin();
            if (it == timers_.end() || it->first.first > target) {
                elapsed_ = target;
                break;
            }
            elapsed_ = it->first.first;
            entry = std::move(it->second);
            timers_.erase(it);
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
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace bexil::testing
