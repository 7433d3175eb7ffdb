#include "platform/linux/SystemBus.hpp"

#include <cerrno>

#include <systemd/sd-bus.h>

namespace bexil {

std::unique_ptr<SystemBus> SystemBus::connect(const std::optional<std::string>& address, int* error,
                                              std::chrono::milliseconds callTimeout, Standard standard) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address) {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    } else {
        r = standard == Standard::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    }
    if (r >= 0) {
        auto usec = std::chrono::duration_cast<std::chrono::microseconds>(callTimeout).count();
        r = sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(usec));
    }
    if (r < 0) {
        sd_bus_flush_close_unref(bus);
        if (error) *error = r;
        return nullptr;
    }
    if (error) *error = 0;
    return std::unique_ptr<SystemBus>(new SystemBus(bus));
}

SystemBus::~SystemBus() { sd_bus_flush_close_unref(bus_); }

bool isBusConnectionError(int error) noexcept {
    switch (error) {
    case -ECONNRESET:
    case -ENOTCONN:
    case -EPIPE:
    case -ESHUTDOWN:
    case -ECONNREFUSED:
    case -ENOENT: return true;
    default: return false;
    }
}

}  // namespace bexil
