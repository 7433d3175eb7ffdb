#pragma once

#include <optional>
#include <string>

namespace bexil {

// What the machine says about itself when it registers with the backend.
class SystemProbes {
public:
    virtual ~SystemProbes() = default;

    // The computer name shown to the user; the kernel's host name when no
    // such name is set.
    virtual std::string hostName() const = 0;
    // The IPv4 address phones on the local network reach this machine at, as
    // numeric text; nothing when the machine has none.
    virtual std::optional<std::string> localIPAddress() const = 0;
    // A stable identifier of this machine as upper-case 8-4-4-4-12 UUID text;
    // nothing when it cannot be read.
    virtual std::optional<std::string> hardwareUUID() const = 0;
    // "<model name> (<hardware model>)" when both are known, the hardware
    // model alone when the model name is not; nothing without a hardware model.
    virtual std::optional<std::string> machineModelDescription() const = 0;
};

}  // namespace bexil
