#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bexil::testing {

struct ProcessEntry {
    int pid = 0;
    int parent = 0;
    std::string state;
};

// Every process /proc shows, with its parent and state.
inline std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> table;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        // A process that ends meanwhile reads as an empty line, not an error.
        std::string text;
        std::getline(stat, text);
        auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 > text.size()) continue;
        std::istringstream rest(text.substr(close + 2));
        ProcessEntry process;
        process.pid = std::stoi(name);
        rest >> process.state >> process.parent;
        table.push_back(std::move(process));
    }
    return table;
}

// Gone, or a zombie waiting for its reaper.
inline bool processGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    return text.empty() || text.find(") Z ") != std::string::npos;
}

// Every process below `root`, found through the parents.
inline std::set<int> descendantsOf(int root) {
    std::map<int, std::vector<int>> children;
    for (const auto& process : processTable()) children[process.parent].push_back(process.pid);
    std::set<int> found;
    std::vector<int> todo{root};
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        for (int child : children[pid])
            if (found.insert(child).second) todo.push_back(child);
    }
    return found;
}

// A size from a process's status ("VmRSS:", say), in bytes; 0 once it is gone.
inline std::int64_t statusBytes(int pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::stoll(line.substr(field.size())) * 1024;
    return 0;
}

// Resident memory of a process, in bytes; 0 once it is gone.
inline std::int64_t residentBytes(int pid) { return statusBytes(pid, "VmRSS:"); }

// The most it has held resident so far.
inline std::int64_t peakResidentBytes(int pid) { return statusBytes(pid, "VmHWM:"); }

// Bytes the process has written so far; -1 once it is gone.
inline std::int64_t bytesWritten(int pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("wchar:")) return std::stoll(line.substr(6));
    return -1;
}

// How many descriptors a process holds open.
inline std::size_t openDescriptors(int pid) {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

}  // namespace bexil::testing
