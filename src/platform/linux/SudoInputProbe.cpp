// Finds a sudo below a shell that reads the shell's own standard input.
#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PlatformServices.hpp"

namespace bexil {
namespace {

std::optional<std::string> linkTarget(const std::string& path) {
    char buffer[256];
    ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

struct ProcessEntry {
    int pid = 0;
    int parent = 0;
    std::string name;
};

// "pid (name) state ppid ...": the name may hold spaces and parentheses, so
// it ends at the last ")".
std::optional<ProcessEntry> readStat(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return ProcessEntry{pid, parent, line.substr(open + 1, close - open - 1)};
}

std::vector<ProcessEntry> allProcesses() {
    std::vector<ProcessEntry> entries;
    DIR* proc = ::opendir("/proc");
    if (!proc) return entries;
    while (auto* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        if (auto stat = readStat(std::atoi(entry->d_name))) entries.push_back(std::move(*stat));
    }
    ::closedir(proc);
    return entries;
}

}  // namespace

bool sudoWaitsOnShellInput(int shellPid) {
    if (shellPid <= 1) return false;
    // The shell's input is the session's pipe; only a sudo that reads the
    // very same pipe gets the line.
    auto input = linkTarget("/proc/" + std::to_string(shellPid) + "/fd/0");
    if (!input || input->rfind("pipe:", 0) != 0) return false;

    std::multimap<int, const ProcessEntry*> children;
    auto entries = allProcesses();
    for (const auto& entry : entries) children.emplace(entry.parent, &entry);
    std::vector<int> pending{shellPid};
    while (!pending.empty()) {
        int parent = pending.back();
        pending.pop_back();
        auto [begin, end] = children.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            const ProcessEntry& child = *it->second;
            pending.push_back(child.pid);
            if (child.name != "sudo") continue;
            // An unreadable descriptor table proves nothing, so it counts as
            // reading elsewhere.
            if (linkTarget("/proc/" + std::to_string(child.pid) + "/fd/0") == input) return true;
        }
    }
    return false;
}

}  // namespace bexil
