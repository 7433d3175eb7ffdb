#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ChildProcess.hpp"

namespace bexil {

// Signals to processes the daemon did not start itself, by PID.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    virtual int ownPid() const = 0;
    virtual int ownProcessGroup() const = 0;
    // Nothing when the process is gone or cannot be asked.
    virtual std::optional<int> processGroupOf(int pid) const = 0;
    // Whether a signal could be delivered to the PID (signal 0).
    virtual bool exists(int pid) const = 0;
    // 0, or the error number. PID 1 or lower, the daemon and its process
    // group are refused with EPERM and never signalled.
    virtual int signalProcess(int pid, ProcessSignal signal) = 0;
    virtual int signalProcessGroup(int group, ProcessSignal signal) = 0;
};

// The system's text for an error number.
std::string systemErrorText(int errorNumber);

// A TCP connect to the port on an IPv4 address (or ::1), answered within
// 200 ms.
bool isPortOpen(std::uint16_t port, const std::string& ipv4Host);
bool isPortOpenIPv6(std::uint16_t port);

}  // namespace bexil
