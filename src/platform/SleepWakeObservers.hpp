#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/SleepWakeNotifier.hpp"

namespace bexil {

// The observer list behind a SleepWakeNotifier: thread-safe, so the thread
// that hears of the event can post to observers registered anywhere.
class SleepWakeObservers {
public:
    SleepWakeObservers();
    ~SleepWakeObservers();
    SleepWakeObservers(const SleepWakeObservers&) = delete;
    SleepWakeObservers& operator=(const SleepWakeObservers&) = delete;

    std::unique_ptr<SleepWakeObservation> add(SleepWakeEvent event, boost::asio::any_io_executor executor,
                                              std::function<void()> callback);
    // Posts the callback of every observer of `event` to its executor.
    void notify(SleepWakeEvent event);
    std::size_t count(SleepWakeEvent event) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace bexil
