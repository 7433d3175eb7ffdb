#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Notifier.hpp"
#include "platform/linux/SystemBus.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil {

// Desktop notifications through org.freedesktop.Notifications on the
// user's session bus; where there is no session bus, or nobody serves
// notifications on it, a log line says what would have been shown. Calls go
// out one at a time on a thread of its own, so post() never waits for the bus.
class FreedesktopNotifier final : public Notifier {
public:
    struct Options {
        // The bus to use; none: the user's session bus.
        std::optional<std::string> busAddress;
        std::string appName = "Bexil";
        // Where the fallback lines go; none: the system log.
        LogCallback log;
    };

    explicit FreedesktopNotifier(Options options);
    ~FreedesktopNotifier() override;
    FreedesktopNotifier(const FreedesktopNotifier&) = delete;
    FreedesktopNotifier& operator=(const FreedesktopNotifier&) = delete;

    void post(LocalNotification notification) override;

    // The sound theme name asked for with the default sound.
    static constexpr std::string_view kDefaultSound = "message-new-instant";

private:
    void run();
    // False when the bus or the notification service is not there.
    bool deliver(const LocalNotification& notification);

    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<LocalNotification> queue_;
    bool stopping_ = false;
    std::unique_ptr<SystemBus> bus_;  // the worker's alone
    std::thread worker_;
};

}  // namespace bexil
