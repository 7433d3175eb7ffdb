#include "platform/linux/XdgDesktopShell.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace bexil {
namespace {

// Starts the argv in a session of its own with the standard streams on
// /dev/null; it outlives this process.
bool spawnDetached(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    int error = ::posix_spawn(&pid, pointers[0], &files, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return false;
    // Reaped when it ends, so an opener that exits at once leaves no zombie.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }).detach();
    return true;
}

}  // namespace

bool XdgDesktopShell::openURL(const std::string& url) {
    // xdg-open takes no "--": an address that starts with a dash would read as an option.
    if (url.empty() || url.front() == '-') return false;
    return spawnDetached({xdgOpen_.string(), url});
}

std::string XdgDesktopShell::relaunchScript(int waitFor) {
    return "while kill -0 " + std::to_string(waitFor) + " 2>/dev/null; do sleep 0.1; done; exec \"$@\"";
}

bool XdgDesktopShell::relaunchAfterExit(int waitFor, const std::filesystem::path& executable,
                                        const std::vector<std::string>& arguments) {
    std::vector<std::string> waiting = {shell_.string(), "-c", relaunchScript(waitFor), "bexil-relaunch",
                                        executable.string()};
    waiting.insert(waiting.end(), arguments.begin(), arguments.end());
    if (spawnDetached(waiting)) return true;
    std::vector<std::string> direct = {executable.string()};
    direct.insert(direct.end(), arguments.begin(), arguments.end());
    return spawnDetached(direct);
}

}  // namespace bexil
