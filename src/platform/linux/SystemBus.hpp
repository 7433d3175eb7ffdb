#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct sd_bus;

namespace bexil {

// One client connection to the system D-Bus, the user's session bus, or the
// bus at a given address (for tests), through sd-bus. Not thread-safe: one
// thread uses it.
class SystemBus {
public:
    enum class Standard { system, user };

    // Blocking calls give up after this long, so a bus that hangs cannot
    // hold up the caller for sd-bus's default 25 s.
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{2000};

    // Nothing (and the negative errno in `error`) when no bus answers at the
    // address; nullopt means the `standard` bus.
    static std::unique_ptr<SystemBus> connect(const std::optional<std::string>& address, int* error = nullptr,
                                              std::chrono::milliseconds callTimeout = kDefaultCallTimeout,
                                              Standard standard = Standard::system);
    ~SystemBus();
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    sd_bus* get() const noexcept { return bus_; }

private:
    explicit SystemBus(sd_bus* bus) : bus_(bus) {}
    sd_bus* bus_;
};

// True for the errors that mean the link to the bus itself is gone.
bool isBusConnectionError(int error) noexcept;

}  // namespace bexil
