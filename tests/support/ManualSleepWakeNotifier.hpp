#pragma once

#include <cstddef>

#include "platform/SleepWakeNotifier.hpp"
#include "platform/SleepWakeObservers.hpp"

namespace bexil {

// Sleep and wake notifications that a test fires by hand.
class ManualSleepWakeNotifier final : public SleepWakeNotifier {
public:
    bool isAvailable() const override { return available_; }
    std::unique_ptr<SleepWakeObservation> addObserver(SleepWakeEvent event, boost::asio::any_io_executor executor,
                                                      std::function<void()> callback) override {
        return observers_.add(event, std::move(executor), std::move(callback));
    }

    void setAvailable(bool available) noexcept { available_ = available; }
    // Posts the event to its observers, as the system would.
    void fire(SleepWakeEvent event) { observers_.notify(event); }
    std::size_t observerCount(SleepWakeEvent event) const { return observers_.count(event); }

private:
    SleepWakeObservers observers_;
    bool available_ = true;
};

}  // namespace bexil
