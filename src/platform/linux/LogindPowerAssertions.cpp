#include "platform/linux/LogindPowerAssertions.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "platform/linux/SystemBus.hpp"

namespace bexil {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// No logind on this bus: nothing could enforce a lock.
bool isLogindMissing(const sd_bus_error& error) {
    return sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
           sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
           sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD);
}

}  // namespace

std::string_view logindInhibitWhat(PowerAssertionType type) noexcept {
    switch (type) {
    case PowerAssertionType::preventUserIdleDisplaySleep: return "idle";
    case PowerAssertionType::preventSystemSleep: return "sleep";
    }
    return {};
}

LogindPowerAssertions::LogindPowerAssertions(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

LogindPowerAssertions::~LogindPowerAssertions() {
    for (auto& lock : locks_) {
        if (lock.fd >= 0) ::close(lock.fd);
    }
}

PowerAssertionResult LogindPowerAssertions::create(PowerAssertionType type, std::string_view name) {
    if (!bus_) bus_ = SystemBus::connect(busAddress_);
    if (!bus_) return {kNoPowerService, 0};

    std::string why(name);
    std::string what(logindInhibitWhat(type));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_->get(), kLogindService, kLogindPath, kLogindManager, "Inhibit", &error, &reply,
                               "ssss", what.c_str(), "Bexil", why.c_str(), "block");
    int fd = -1;
    if (r >= 0) {
        int received = -1;
        r = sd_bus_message_read(reply, "h", &received);
        // The message owns the descriptor it carries; the lock needs its own.
        if (r >= 0) {
            fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) r = -errno;
        }
    }
    bool logindMissing = r < 0 && isLogindMissing(error);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);

    if (r >= 0) return {0, record(type, name, fd)};
    if (isBusConnectionError(r)) {
        // The bus went away; the next creation connects again.
        bus_.reset();
        return {kNoPowerService, 0};
    }
    if (logindMissing) return {kNoPowerService, 0};
    return {r, 0};
}

bool LogindPowerAssertions::release(std::uint32_t id) {
    auto it = std::find_if(locks_.begin(), locks_.end(), [id](const Lock& l) { return l.assertion.id == id; });
    if (it == locks_.end()) return false;
    if (it->fd >= 0) ::close(it->fd);
    locks_.erase(it);
    return true;
}

std::vector<HeldPowerAssertion> LogindPowerAssertions::held() const {
    std::vector<HeldPowerAssertion> out;
    out.reserve(locks_.size());
    for (const auto& lock : locks_) out.push_back(lock.assertion);
    return out;
}

std::uint32_t LogindPowerAssertions::record(PowerAssertionType type, std::string_view name, int fd) {
    std::uint32_t id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    locks_.push_back({{id, type, std::string(name)}, fd});
    return id;
}

}  // namespace bexil
