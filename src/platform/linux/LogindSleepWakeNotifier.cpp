#include "platform/linux/LogindSleepWakeNotifier.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "platform/linux/SystemBus.hpp"

namespace bexil {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    static_cast<SleepWakeObservers*>(userdata)->notify(sleeping ? SleepWakeEvent::willSleep : SleepWakeEvent::didWake);
    return 0;
}

bool logindIsOnBus(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int hasOwner = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", kLogindService);
    if (r >= 0) r = sd_bus_message_read(reply, "b", &hasOwner);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0 && hasOwner;
}

std::uint64_t monotonicMicroseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

struct LogindSleepWakeNotifier::Listener {
    std::unique_ptr<SystemBus> bus;
    sd_bus_slot* slot = nullptr;
    int stopFd = -1;
    std::atomic<bool> listening{false};
    std::thread thread;

    ~Listener() {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stopFd, &one, sizeof one);
            thread.join();
        }
        sd_bus_slot_unref(slot);
        bus.reset();
        if (stopFd >= 0) ::close(stopFd);
    }

    void run() {
        sd_bus* b = bus->get();
        for (;;) {
            int r = sd_bus_process(b, nullptr);
            if (r < 0) break;
            if (r > 0) continue;

            int timeoutMs = -1;
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(b, &until) > 0 && until != UINT64_MAX) {
                auto now = monotonicMicroseconds();
                timeoutMs =
                    until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
            }
            int events = sd_bus_get_events(b);
            if (events < 0) break;
            pollfd fds[2] = {{sd_bus_get_fd(b), static_cast<short>(events), 0}, {stopFd, POLLIN, 0}};
            if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) return;
        }
        // The bus is gone: no more events will come.
        listening.store(false);
    }
};

LogindSleepWakeNotifier::LogindSleepWakeNotifier(std::optional<std::string> busAddress)
    : listener_(std::make_unique<Listener>()) {
    auto& l = *listener_;
    l.bus = SystemBus::connect(busAddress);
    if (!l.bus) return;
    if (sd_bus_match_signal(l.bus->get(), &l.slot, kLogindService, "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, &observers_) < 0 ||
        !logindIsOnBus(l.bus->get())) {
        sd_bus_slot_unref(l.slot);
        l.slot = nullptr;
        l.bus.reset();
        return;
    }
    l.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l.stopFd < 0) {
        sd_bus_slot_unref(l.slot);
        l.slot = nullptr;
        l.bus.reset();
        return;
    }
    l.listening.store(true);
    l.thread = std::thread([&l] { l.run(); });
}

LogindSleepWakeNotifier::~LogindSleepWakeNotifier() = default;

bool LogindSleepWakeNotifier::isAvailable() const { return listener_->listening.load(); }

std::unique_ptr<SleepWakeObservation> LogindSleepWakeNotifier::addObserver(SleepWakeEvent event,
                                                                           boost::asio::any_io_executor executor,
                                                                           std::function<void()> callback) {
    return observers_.add(event, std::move(executor), std::move(callback));
}

}  // namespace bexil
