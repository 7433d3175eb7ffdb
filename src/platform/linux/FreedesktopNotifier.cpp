#include "platform/linux/FreedesktopNotifier.hpp"

#include <systemd/sd-bus.h>

#include "platform/SystemLog.hpp"

namespace bexil {

FreedesktopNotifier::FreedesktopNotifier(Options options) : options_(std::move(options)) {
    if (!options_.log) {
        std::shared_ptr<SystemLog> log = makeSystemLog("Notifications");
        options_.log = [log](std::string_view line) { log->write(LogLevel::info, line); };
    }
    worker_ = std::thread([this] { run(); });
}

FreedesktopNotifier::~FreedesktopNotifier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void FreedesktopNotifier::post(LocalNotification notification) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(notification));
    }
    wake_.notify_one();
}

void FreedesktopNotifier::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        auto notification = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (!deliver(notification)) options_.log("Local notification (no notification service): " + notification.title);
        lock.lock();
    }
}

bool FreedesktopNotifier::deliver(const LocalNotification& n) {
    if (!bus_)
        bus_ =
            SystemBus::connect(options_.busAddress, nullptr, SystemBus::kDefaultCallTimeout, SystemBus::Standard::user);
    if (!bus_) return false;

    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus_->get(), &call, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
    if (r >= 0)
        r = sd_bus_message_append(call, "susss", options_.appName.c_str(), 0u, "", n.title.c_str(), n.body.c_str());
    if (r >= 0) r = sd_bus_message_append(call, "as", 0);
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
    if (r >= 0 && n.defaultSound)
        r = sd_bus_message_append(call, "{sv}", "sound-name", "s", std::string(kDefaultSound).c_str());
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_message_append(call, "i", -1);
    if (r >= 0) r = sd_bus_call(bus_->get(), call, 0, &error, &reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    if (r < 0) {
        // The next notification starts over with a fresh connection.
        bus_.reset();
        return false;
    }
    return true;
}

}  // namespace bexil
