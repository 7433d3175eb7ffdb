#include "platform/linux/ProcListeningSocketTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace bexil {

namespace {

constexpr std::string_view kListenState = "0A";

std::optional<std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

template <class T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Adds the inode and port of every listening socket in one of the kernel's
// tcp tables; false when the table cannot be read.
bool readListeners(const std::string& path, std::unordered_map<std::uint64_t, std::int64_t>& ports) {
    auto text = readWhole(path);
    if (!text) return false;
    std::string_view rest(*text);
    // The first line names the columns.
    auto header = rest.find('\n');
    if (header == std::string_view::npos) return true;
    rest.remove_prefix(header + 1);
    std::string_view fields[10];
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // sl, local address, remote address, state, queues, timer,
        // retransmits, uid, timeout, inode.
        std::size_t count = 0;
        while (count < 10) {
            auto start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            auto stop = line.find(' ');
            fields[count++] = line.substr(0, stop);
            line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
        }
        if (count < 10 || fields[3] != kListenState) continue;
        auto colon = fields[1].rfind(':');
        std::int64_t port = 0;
        std::uint64_t inode = 0;
        if (colon == std::string_view::npos || !parseNumber(fields[1].substr(colon + 1), port, 16) ||
            !parseNumber(fields[9], inode) || inode == 0)
            continue;
        ports.emplace(inode, port);
    }
    return true;
}

// The numeric entries of a folder, ascending.
std::vector<long> numericEntries(DIR* folder) {
    std::vector<long> numbers;
    while (dirent* entry = ::readdir(folder)) {
        long number = 0;
        if (parseNumber(std::string_view(entry->d_name), number)) numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The socket inode a descriptor link names ("socket:[12345]"), else 0.
std::uint64_t socketInode(int folder, long fd) {
    char name[24];
    auto [nameEnd, ec] = std::to_chars(name, name + sizeof name - 1, fd);
    *nameEnd = '\0';
    char link[64];
    ssize_t n = ::readlinkat(folder, name, link, sizeof link);
    constexpr std::string_view prefix = "socket:[";
    if (n <= static_cast<ssize_t>(prefix.size()) + 1) return 0;
    std::string_view target(link, static_cast<std::size_t>(n));
    if (target.substr(0, prefix.size()) != prefix || target.back() != ']') return 0;
    std::uint64_t inode = 0;
    if (!parseNumber(target.substr(prefix.size(), target.size() - prefix.size() - 1), inode)) return 0;
    return inode;
}

}  // namespace

std::optional<std::vector<ListeningSocket>> ProcListeningSocketTable::listeningTcpSockets() const {
    const std::string root = procRoot_.string();
    std::unordered_map<std::uint64_t, std::int64_t> ports;
    bool ipv4 = readListeners(root + "/net/tcp", ports);
    bool ipv6 = readListeners(root + "/net/tcp6", ports);
    if (!ipv4 && !ipv6) return std::nullopt;
    std::vector<ListeningSocket> found;
    if (ports.empty()) return found;

    DIR* processes = ::opendir(root.c_str());
    if (!processes) return std::nullopt;
    auto pids = numericEntries(processes);
    ::closedir(processes);

    std::unordered_set<std::uint64_t> matched;
    for (long pid : pids) {
        // Once every socket has its first holder, later PIDs change nothing.
        if (matched.size() == ports.size()) break;
        std::string base = root + "/" + std::to_string(pid);
        // Another user's descriptors stay closed to an ordinary user.
        int fdFolder = ::open((base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdFolder < 0) continue;
        DIR* descriptors = ::fdopendir(fdFolder);
        if (!descriptors) {
            ::close(fdFolder);
            continue;
        }
        bool holder = false;
        for (long fd : numericEntries(descriptors)) {
            auto inode = socketInode(fdFolder, fd);
            if (inode == 0) continue;
            auto listening = ports.find(inode);
            if (listening == ports.end() || !matched.insert(inode).second) continue;
            found.push_back(ListeningSocket{listening->second, pid, {}, std::nullopt});
            holder = true;
        }
        ::closedir(descriptors);
        if (!holder) continue;

        std::string command = readWhole(base + "/comm").value_or("");
        if (!command.empty() && command.back() == '\n') command.pop_back();
        std::optional<std::string> folder;
        char cwd[4096];
        ssize_t n = ::readlink((base + "/cwd").c_str(), cwd, sizeof cwd);
        if (n > 0 && !(n == 1 && cwd[0] == '/')) folder = std::string(cwd, static_cast<std::size_t>(n));
        for (auto it = found.rbegin(); it != found.rend() && it->pid == pid; ++it) {
            it->command = command;
            it->workingDirectory = folder;
        }
    }
    return found;
}

}  // namespace bexil
