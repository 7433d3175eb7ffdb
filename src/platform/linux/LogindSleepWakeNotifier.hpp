#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/SleepWakeNotifier.hpp"
#include "platform/SleepWakeObservers.hpp"

namespace bexil {

// Sleep and wake from logind's PrepareForSleep signal (true: about to sleep,
// false: woke up), heard on a thread of its own. Only logind itself can send
// it: the match names logind's bus name as the sender.
//
// Unavailable when no bus answers or the bus has no logind (a container);
// then no thread runs and observers never hear anything.
class LogindSleepWakeNotifier final : public SleepWakeNotifier {
public:
    // nullopt: the system bus; otherwise the D-Bus address to listen on.
    explicit LogindSleepWakeNotifier(std::optional<std::string> busAddress = std::nullopt);
    ~LogindSleepWakeNotifier() override;
    LogindSleepWakeNotifier(const LogindSleepWakeNotifier&) = delete;
    LogindSleepWakeNotifier& operator=(const LogindSleepWakeNotifier&) = delete;

    bool isAvailable() const override;
    std::unique_ptr<SleepWakeObservation> addObserver(SleepWakeEvent event, boost::asio::any_io_executor executor,
                                                      std::function<void()> callback) override;

    struct Listener;

private:
    SleepWakeObservers observers_;
    std::unique_ptr<Listener> listener_;
};

}  // namespace bexil
