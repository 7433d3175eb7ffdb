#pragma once

#include <string>

#include "platform/HostStatistics.hpp"

namespace bexil {

// /proc/stat, /proc/meminfo and statvfs; the proc folder can be moved for tests.
class ProcHostStatistics final : public HostStatistics {
public:
    explicit ProcHostStatistics(std::string procRoot = "/proc");
    std::optional<CpuTicks> cpuTicks() const override;
    // Total minus available memory: what processes and the kernel hold.
    std::optional<std::uint64_t> memoryUsedBytes() const override;
    std::uint64_t physicalMemoryBytes() const override;
    std::optional<DiskSpace> diskSpace(const std::string& path) const override;

private:
    std::string procRoot_;
};

}  // namespace bexil
