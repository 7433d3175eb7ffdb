#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bexil {

struct CpuTicks {
    double user = 0, system = 0, idle = 0, nice = 0;
};

struct DiskSpace {
    std::uint64_t total = 0, free = 0;
};

// The machine's CPU, memory and disk figures.
class HostStatistics {
public:
    virtual ~HostStatistics() = default;
    // Cumulative ticks summed over all processors.
    virtual std::optional<CpuTicks> cpuTicks() const = 0;
    virtual std::optional<std::uint64_t> memoryUsedBytes() const = 0;
    virtual std::uint64_t physicalMemoryBytes() const = 0;
    virtual std::optional<DiskSpace> diskSpace(const std::string& path) const = 0;
};

}  // namespace bexil
