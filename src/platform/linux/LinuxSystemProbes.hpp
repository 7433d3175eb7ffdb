#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SystemProbes.hpp"

namespace bexil {

// One entry of the interface address list, as much of it as the address
// probe looks at.
struct NetworkInterfaceAddress {
    std::string name;
    bool up = false;
    bool loopback = false;
    // The IPv4 address in host byte order; nothing for other families.
    std::optional<std::uint32_t> ipv4;
};

// The probes on Linux:
// - hostName: PRETTY_HOSTNAME from <root>/etc/machine-info when set and not
//   empty, else gethostname().
// - localIPAddress: the IPv4 address of the interface that carries the
//   default route (/proc/net/route), else of the first interface in the
//   list (getifaddrs order) that is up, not loopback and not virtual
//   (docker*, veth*, br-*, virbr*). Any address counts, a public one too: a
//   machine in the cloud is reached at it.
// - hardwareUUID: <root>/etc/machine-id (32 hexadecimal digits) written as
//   an upper-case 8-4-4-4-12 UUID; nothing when missing, malformed or all
//   zeros.
// - machineModelDescription: the DMI product name
//   (<root>/sys/class/dmi/id/product_name) stands for the model name and the
//   kernel's machine type (uname -m) for the hardware model:
//   "ThinkPad X1 Carbon Gen 9 (x86_64)"; "x86_64" alone when there is no
//   product name; nothing when the machine type cannot be read.
class LinuxSystemProbes final : public SystemProbes {
public:
    // Where the probes read from. An empty function means the real source.
    struct Sources {
        std::filesystem::path root = "/";
        std::function<std::optional<std::string>()> kernelHostName;
        std::function<std::optional<std::string>()> machineArchitecture;
        // Nothing when the list cannot be read.
        std::function<std::optional<std::vector<NetworkInterfaceAddress>>()> interfaces;
        // The text of /proc/net/route; nothing when it cannot be read.
        std::function<std::optional<std::string>()> routeTable;
    };

    LinuxSystemProbes();
    explicit LinuxSystemProbes(Sources sources);

    std::string hostName() const override;
    std::optional<std::string> localIPAddress() const override;
    std::optional<std::string> hardwareUUID() const override;
    std::optional<std::string> machineModelDescription() const override;

private:
    Sources sources_;
};

// The value of PRETTY_HOSTNAME in machine-info text (KEY=VALUE lines, values
// optionally in single or double quotes); nothing when unset or empty.
std::optional<std::string> prettyHostNameFromMachineInfo(std::string_view contents);
// The machine-id text as an upper-case UUID; nothing when malformed.
std::optional<std::string> uuidFromMachineId(std::string_view contents);
// The interface of the default route in /proc/net/route text: the route
// that is up with destination and mask 0, the lowest metric winning.
std::optional<std::string> defaultRouteInterface(std::string_view routeTable);
// Bridges and container links: docker*, veth*, br-*, virbr*.
bool isVirtualInterface(std::string_view name) noexcept;
// The address rule of localIPAddress over its two inputs.
std::optional<std::string> lanIPv4Address(std::optional<std::string_view> routeTable,
                                          const std::vector<NetworkInterfaceAddress>& interfaces);
std::optional<std::string> modelDescription(std::optional<std::string> productName,
                                            std::optional<std::string> machineArchitecture);

}  // namespace bexil
