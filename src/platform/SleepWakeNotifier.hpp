#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace bexil {

enum class SleepWakeEvent : std::uint8_t { willSleep, didWake };

// A registered observer. Destroying it removes the observer: its callback
// never runs afterwards, not even for an event already on its way, provided
// it is destroyed on the executor the callback runs on.
class SleepWakeObservation {
public:
    virtual ~SleepWakeObservation() = default;
};

// The system's will-sleep and did-wake notifications.
class SleepWakeNotifier {
public:
    virtual ~SleepWakeNotifier() = default;

    // False when this machine gives no such notifications: observers can
    // still be added, and never hear anything.
    virtual bool isAvailable() const = 0;
    // Posts `callback` to `executor` at every `event` until the returned
    // observation is destroyed.
    virtual std::unique_ptr<SleepWakeObservation> addObserver(SleepWakeEvent event,
                                                              boost::asio::any_io_executor executor,
                                                              std::function<void()> callback) = 0;
};

}  // namespace bexil
