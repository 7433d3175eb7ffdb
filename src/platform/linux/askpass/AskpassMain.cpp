// bexil-askpass: the helper sudo runs (SUDO_ASKPASS) when it needs the
// password. It asks the daemon over the session's private socket and prints
// the answer for sudo; the daemon answers only once it has seen that this
// process was started by the system's sudo.
//
// Started by the shells' sudo wrapper instead, it runs the system's sudo
// with the arguments as given: -A goes in front only when they name no
// password channel of their own, and a -k or -K first has the daemon
// forget the password it keeps.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMostAnswer = 4096;
// As the daemon's channel reads them (SudoAskpassChannel.cpp): no prompt
// holds a NUL.
constexpr std::string_view kForgetRequest{"\0forget\n", 8};
constexpr const char* kWrapperVariable = "BEXIL_SUDO";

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

// The daemon's socket, connected; -1 when there is none.
int connectToDaemon() {
    const char* socketPath = std::getenv("BEXIL_ASKPASS_SOCKET");
    if (!socketPath || std::strlen(socketPath) >= sizeof(sockaddr_un{}.sun_path)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a sudo call's options say, read as sudo reads them: options up to
// the first word that is not one or "--"; a short option that takes a value
// ends its cluster; long options by any unambiguous start of their name.
struct SudoCall {
    bool namesPasswordChannel = false;  // -A, -S
    bool forgets = false;               // -k, -K
};

SudoCall readSudoCall(int argc, char** argv) {
    struct Long {
        std::string_view name;
        char letter;
        bool value;
    };
    static constexpr Long kLong[] = {
        {"askpass", 'A', false},
        {"auth-type", 'a', true},
        {"background", 'b', false},
        {"bell", 'B', false},
        {"close-from", 'C', true},
        {"login-class", 'c', true},
        {"chdir", 'D', true},
        {"preserve-env", 'E', false},
        {"edit", 'e', false},
        {"group", 'g', true},
        {"set-home", 'H', false},
        {"help", 'h', false},
        {"host", 'h', false},
        {"login", 'i', false},
        {"remove-timestamp", 'K', false},
        {"reset-timestamp", 'k', false},
        {"list", 'l', false},
        {"non-interactive", 'n', false},
        {"no-update", 'N', false},
        {"preserve-groups", 'P', false},
        {"prompt", 'p', true},
        {"chroot", 'R', true},
        {"role", 'r', true},
        {"stdin", 'S', false},
        {"shell", 's', false},
        {"type", 't', true},
        {"command-timeout", 'T', true},
        {"other-user", 'U', true},
        {"user", 'u', true},
        {"version", 'V', false},
        {"validate", 'v', false},
    };
    // Short options that take a value; -h takes one only when attached.
    constexpr std::string_view kWithValue = "aCcDgpRrtTUu";
    SudoCall call;
    auto note = [&](char letter) {
        if (letter == 'A' || letter == 'S') call.namesPasswordChannel = true;
        if (letter == 'k' || letter == 'K') call.forgets = true;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--" || word.size() < 2 || word[0] != '-') break;
        if (word[1] == '-') {
            std::string_view name = word.substr(2);
            bool attached = name.find('=') != std::string_view::npos;
            name = name.substr(0, name.find('='));
            const Long* found = nullptr;
            int matches = 0;
            for (const auto& option : kLong) {
                if (option.name == name) {
                    found = &option;
                    matches = 1;
                    break;
                }
                if (option.name.starts_with(name)) {
                    if (!found || found->letter != option.letter) ++matches;
                    found = &option;
                }
            }
            if (!found || matches != 1) break;  // sudo refuses the call itself
            note(found->letter);
            if (found->value && !attached) ++i;
            continue;
        }
        for (std::size_t at = 1; at < word.size(); ++at) {
            char letter = word[at];
            note(letter);
            if (kWithValue.find(letter) != std::string_view::npos) {
                if (at + 1 == word.size()) ++i;
                break;
            }
            if (letter == 'h') break;
        }
    }
    return call;
}

// As the shells' sudo: has the daemon forget its password when asked, then
// becomes the system's sudo. Returns only when that fails.
int runSudo(const char* sudoPath, int argc, char** argv) {
    SudoCall call = readSudoCall(argc, argv);
    if (call.forgets) {
        int fd = connectToDaemon();
        if (fd >= 0) {
            // The daemon closes the socket once it has forgotten.
            writeAll(fd, kForgetRequest.data(), kForgetRequest.size());
            ::shutdown(fd, SHUT_WR);
            char ignored[64];
            while (true) {
                ssize_t n = ::read(fd, ignored, sizeof ignored);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
            }
            ::close(fd);
        }
    }
    std::vector<char*> arguments;
    std::string program = "sudo";
    std::string askpass = "-A";
    arguments.push_back(program.data());
    if (!call.namesPasswordChannel) arguments.push_back(askpass.data());
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    std::string path = sudoPath;
    ::unsetenv(kWrapperVariable);
    ::execv(path.c_str(), arguments.data());
    const char message[] = "sudo: the system's sudo could not be started\n";
    writeAll(STDERR_FILENO, message, sizeof message - 1);
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* sudoPath = std::getenv(kWrapperVariable)) return runSudo(sudoPath, argc, argv);
    int fd = connectToDaemon();
    if (fd < 0) return 1;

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
