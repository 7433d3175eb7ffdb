#include "platform/services/PlatformServices.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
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

// The login name of `uid`, empty where the system has none.
std::string userNameOf(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->pw_name;
}

class SystemPortReclaimer final : public PortReclaimer {
public:
    Result reclaim(std::uint16_t port) override {
        Result result;
        auto sockets = listeningSockets(port);
        if (sockets.empty()) return result;

        std::set<std::string> inodes;
        std::map<std::string, unsigned long> ownerOf;
        for (const auto& socket : sockets) {
            auto inode = "socket:[" + socket.inode + "]";
            inodes.insert(inode);
            ownerOf[inode] = socket.uid;
        }

        // Every process that holds one of the sockets, as far as this user
        // may look (root sees all, a user only their own).
        std::map<pid_t, std::string> holders;  // with the socket it holds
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
                    holders.emplace(pid, target);
                    seen.insert(target);
                }
            }
        }
        for (const auto& [pid, inode] : holders) {
            auto uid = static_cast<uid_t>(ownerOf[inode]);
            result.holders.push_back(
                {pid, executableOf(fs::path("/proc") / std::to_string(pid)), uid, userNameOf(uid)});
        }
        // A socket whose holder cannot be seen belongs to someone else.
        for (const auto& inode : inodes) {
            if (seen.contains(inode)) continue;
            auto uid = static_cast<uid_t>(ownerOf[inode]);
            result.holders.push_back({0, {}, uid, userNameOf(uid)});
        }

        result.outcome = Outcome::busy;
        const uid_t self = ::getuid();
        for (const auto& socket : sockets)
            if (socket.uid != self) return result;
        if (holders.empty() || seen.size() != inodes.size()) return result;

        const pid_t ownPid = ::getpid();
        const std::string ownExecutable = executableOf("/proc/self");
        if (ownExecutable.empty()) return result;
        for (const auto& [pid, inode] : holders) {
            fs::path procEntry = fs::path("/proc") / std::to_string(pid);
            struct stat info {};
            if (pid <= 1 || pid == ownPid || ::stat(procEntry.c_str(), &info) != 0 || info.st_uid != self ||
                executableOf(procEntry) != ownExecutable)
                return result;
        }
        for (const auto& [pid, inode] : holders) ::kill(pid, SIGTERM);
        result.outcome = Outcome::reclaimed;
        return result;
    }
};

}  // namespace

std::shared_ptr<PortReclaimer> makePortReclaimer() { return std::make_shared<SystemPortReclaimer>(); }

}  // namespace bexil
