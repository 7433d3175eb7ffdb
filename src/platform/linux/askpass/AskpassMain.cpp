// bexil-askpass: the helper sudo runs (SUDO_ASKPASS) when it needs the
// password. It asks the daemon over the session's private socket and prints
// the answer for sudo; the daemon answers only once it has seen that this
// process was started by the system's sudo.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kMostAnswer = 4096;

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* socketPath = std::getenv("BEXIL_ASKPASS_SOCKET");
    if (!socketPath || std::strlen(socketPath) >= sizeof(sockaddr_un{}.sun_path)) return 1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;

    // The prompt, on one line, so the daemon can log nothing but still tell
    // prompts apart if it wants to.
    std::string_view prompt = argc > 1 ? argv[1] : "";
    char line[256];
    std::size_t used = 0;
    for (char c : prompt) {
        if (used + 1 >= sizeof line) break;
        line[used++] = (c == '\n' || c == '\r') ? ' ' : c;
    }
    line[used++] = '\n';
    if (!writeAll(fd, line, used)) return 1;
    ::shutdown(fd, SHUT_WR);

    char answer[kMostAnswer];
    std::size_t size = 0;
    while (size < sizeof answer) {
        ssize_t n = ::read(fd, answer + size, sizeof answer - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Nothing printed makes sudo give up instead of trying an empty password.
    bool delivered = size > 0 && answer[size - 1] == '\n' && writeAll(STDOUT_FILENO, answer, size);
    ::explicit_bzero(answer, sizeof answer);
    return delivered ? 0 : 1;
}
