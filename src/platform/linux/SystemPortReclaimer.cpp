#include "platform/services/PlatformServices.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bexil {

namespace fs = std::filesystem;

namespace {

struct ListeningSocket {
    std::string inode;
    unsigned long uid = 0;
};

// LISTEN entries of /proc/net/tcp and tcp6 bound to `port`.
std::vector<ListeningSocket> listeningSockets(std::uint16_t port) {
    std::vector<ListeningSocket> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            if (state != "0A") continue;  // TCP_LISTEN
            auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            unsigned value = 0;
            auto portText = std::string_view(local).substr(colon + 1);
            auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value, 16);
            if (ec != std::errc{} || value != port) continue;
            ListeningSocket entry{inode, 0};
            std::from_chars(uid.data(), uid.data() + uid.size(), entry.uid);
            found.push_back(entry);
        }
    }
    return found;
}

// The executable of a process, without the " (deleted)" mark an updated
// binary leaves behind.
std::string executableOf(const fs::path& procEntry) {
    std::error_code ec;
    std::string target = fs::read_symlink(procEntry / "exe", ec).string();
    if (ec) return {};
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    return target;
}

class SystemPortReclaimer final : public PortReclaimer {
public:
    Outcome reclaim(std::uint16_t port) override {
        auto sockets = listeningSockets(port);
        if (sockets.empty()) return Outcome::free;

        const uid_t self = ::getuid();
        std::set<std::string> inodes;
        for (const auto& socket : sockets) {
            if (socket.uid != self) return Outcome::busy;
            inodes.insert("socket:[" + socket.inode + "]");
        }

        // Every process that holds one of the sockets.
        std::set<pid_t> holders;
        std::set<std::string> seen;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            pid_t pid = 0;
            auto [end, parse] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (parse != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
            std::error_code fdError;
            for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fdError)) {
                std::error_code linkError;
                auto target = fs::read_symlink(fd.path(), linkError).string();
                if (!linkError && inodes.contains(target)) {
                    holders.insert(pid);
                    seen.insert(target);
                }
            }
        }
        // A socket whose holder cannot be seen belongs to someone else.
        if (holders.empty() || seen.size() != inodes.size()) return Outcome::busy;

        const pid_t ownPid = ::getpid();
        const std::string ownExecutable = executableOf("/proc/self");
        if (ownExecutable.empty()) return Outcome::busy;
        for (pid_t pid : holders) {
            fs::path procEntry = fs::path("/proc") / std::to_string(pid);
            struct stat info {};
            if (pid <= 1 || pid == ownPid || ::stat(procEntry.c_str(), &info) != 0 || info.st_uid != self ||
                executableOf(procEntry) != ownExecutable)
                return Outcome::busy;
        }
        for (pid_t pid : holders) ::kill(pid, SIGTERM);
        return Outcome::reclaimed;
    }
};

}  // namespace

std::shared_ptr<PortReclaimer> makePortReclaimer() { return std::make_shared<SystemPortReclaimer>(); }

}  // namespace bexil
