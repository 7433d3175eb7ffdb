#include "platform/linux/ProcHostStatistics.hpp"

#include <sys/statvfs.h>

#include <fstream>
#include <map>
#include <sstream>

namespace bexil {

namespace {

std::map<std::string, std::uint64_t> readMeminfo(const std::string& path) {
    std::map<std::string, std::uint64_t> values;
    std::ifstream in(path);
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> key >> kib) {
            if (!key.empty() && key.back() == ':') key.pop_back();
            values[key] = kib * 1024;
        }
    }
    return values;
}

}  // namespace

ProcHostStatistics::ProcHostStatistics(std::string procRoot) : procRoot_(std::move(procRoot)) {}

std::optional<CpuTicks> ProcHostStatistics::cpuTicks() const {
    std::ifstream in(procRoot_ + "/stat");
    std::string label;
    double user = 0, nice = 0, system = 0, idle = 0;
    if (!(in >> label >> user >> nice >> system >> idle) || label != "cpu") return std::nullopt;
    return CpuTicks{user, system, idle, nice};
}

std::optional<std::uint64_t> ProcHostStatistics::memoryUsedBytes() const {
    auto values = readMeminfo(procRoot_ + "/meminfo");
    auto total = values.find("MemTotal"), available = values.find("MemAvailable");
    if (total == values.end() || available == values.end() || available->second > total->second) return std::nullopt;
    return total->second - available->second;
}

std::uint64_t ProcHostStatistics::physicalMemoryBytes() const {
    auto values = readMeminfo(procRoot_ + "/meminfo");
    auto total = values.find("MemTotal");
    return total == values.end() ? 0 : total->second;
}

std::optional<DiskSpace> ProcHostStatistics::diskSpace(const std::string& path) const {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    return DiskSpace{static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize,
                     static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize};
}

}  // namespace bexil
