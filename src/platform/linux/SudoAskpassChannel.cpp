// The askpass channel: a 0600 socket in a 0700 folder, and the check that
// the process asking is our helper, started by the system's sudo.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/PrivateInput.hpp"
#include "platform/SudoAskpass.hpp"
#include "shared/util/ShellQuoting.hpp"

namespace bexil {
namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

// The helper writes its prompt at once; one that says nothing is dropped.
constexpr auto kPromptDeadline = std::chrono::seconds(5);
constexpr std::size_t kMostPrompt = 1024;
constexpr int kMostAncestors = 256;
// What the wrapper (the helper, see AskpassMain.cpp) sends before a -k or
// -K, and the variable that tells the helper it runs as the wrapper.
constexpr std::string_view kForgetRequest{"\0forget\n", 8};
constexpr const char* kWrapperVariable = "BEXIL_SUDO";

struct ProcessStatus {
    std::string name;
    int parent = -1;
    unsigned realUid = 0;
    unsigned effectiveUid = 0;
    unsigned savedUid = 0;
};

std::optional<ProcessStatus> readStatus(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    if (!file) return std::nullopt;
    ProcessStatus status;
    bool parent = false, uids = false;
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("Name:", 0) == 0) {
            status.name = line.substr(5);
            while (!status.name.empty() && std::isspace(static_cast<unsigned char>(status.name.front())))
                status.name.erase(0, 1);
        } else if (line.rfind("PPid:", 0) == 0) {
            parent = static_cast<bool>(std::istringstream(line.substr(5)) >> status.parent);
        } else if (line.rfind("Uid:", 0) == 0) {
            uids = static_cast<bool>(std::istringstream(line.substr(4)) >> status.realUid >> status.effectiveUid >>
                                     status.savedUid);
        }
    }
    if (!parent || !uids) return std::nullopt;
    return status;
}

std::optional<std::string> linkText(const std::string& path) {
    char buffer[256];
    ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a process other than those two holds `pipe` open, among those
// whose descriptors this user may read.
bool someoneElseHolds(const std::string& pipe, int helper, int sudo) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return true;
    bool found = false;
    while (auto* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        int pid = std::atoi(entry->d_name);
        if (pid == helper || pid == sudo) continue;
        std::string folder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (!fds) continue;
        while (auto* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            if (linkText(folder + "/" + fd->d_name) == pipe) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

class SudoAskpassChannel final : public SudoAskpass, public std::enable_shared_from_this<SudoAskpassChannel> {
public:
    SudoAskpassChannel(asio::any_io_executor executor, Options options, Handler handler, Forget forget)
        : options_(std::move(options)), handler_(std::move(handler)), forget_(std::move(forget)), acceptor_(executor) {}

    ~SudoAskpassChannel() override { removeFolder(); }

    void open() {
        std::string base = options_.baseDirectory;
        for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
            if (!base.empty()) break;
            const char* value = std::getenv(variable);
            if (value && *value == '/') base = value;
        }
        if (base.empty()) base = "/tmp";
        std::string pattern = base + "/bexil-sudo-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder_ = pattern;
        socketPath_ = folder_ + "/askpass.sock";
        wrapperFolder_ = folder_ + "/bin";
        if (::mkdir(wrapperFolder_.c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(), "mkdir");
        std::string wrapper = wrapperFolder_ + "/sudo";
        {
            // The helper reads sudo's options and runs the system's sudo.
            std::ofstream script(wrapper);
            script << "#!/bin/sh\n"
                   << kWrapperVariable << "=" << shellQuoted(options_.sudoPath) << "\nexport " << kWrapperVariable
                   << "\nexec " << shellQuoted(options_.helperPath) << " \"$@\"\n";
            if (!script) throw std::system_error(EIO, std::generic_category(), "write sudo wrapper");
        }
        ::chmod(wrapper.c_str(), 0700);

        // The folder is 0700, so the socket is reachable only by this user;
        // its own mode says the same.
        stream_protocol::endpoint endpoint(socketPath_);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        ::chmod(socketPath_.c_str(), 0600);
        acceptor_.listen();
        asio::co_spawn(acceptor_.get_executor(), accept(shared_from_this()), asio::detached);
    }

    const std::string& helperPath() const override { return options_.helperPath; }
    const std::string& socketPath() const override { return socketPath_; }
    const std::string& wrapperFolder() const override { return wrapperFolder_; }

    void close() override {
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
            self->removeFolder();
        });
    }

private:
    static asio::awaitable<void> accept(std::shared_ptr<SudoAskpassChannel> self) {
        while (self->acceptor_.is_open()) {
            boost::system::error_code ec;
            stream_protocol::socket socket =
                co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
                continue;
            }
            asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<SudoAskpassChannel> self, stream_protocol::socket socket) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) co_return;

        // The prompt ends with the helper's end of writing; it is read only
        // so the answer is not lost to a reset.
        asio::steady_timer deadline(socket.get_executor(), kPromptDeadline);
        deadline.async_wait([&socket](boost::system::error_code ec) {
            if (!ec) {
                boost::system::error_code ignored;
                socket.close(ignored);
            }
        });
        std::string prompt(kMostPrompt, '\0');
        boost::system::error_code ec;
        std::size_t length =
            co_await asio::async_read(socket, asio::buffer(prompt), asio::redirect_error(asio::use_awaitable, ec));
        deadline.cancel();
        if (ec != asio::error::eof || !socket.is_open()) co_return;
        // No prompt holds a NUL: this is the wrapper before a -k or -K, and
        // it waits for the socket to close until the password is forgotten.
        if (std::string_view(prompt.data(), length) == kForgetRequest) {
            if (self->forget_) {
                auto forgetting = self->forget_();
                co_await std::move(forgetting);
            }
            co_return;
        }

        auto asking = verifySudoAsking(peer.pid, peer.uid, self->options_);
        if (!asking) co_return;
        std::optional<std::string> answer = co_await self->handler_(std::move(*asking));
        if (!answer || answer->empty()) {
            if (answer) wipeSecret(*answer);
            co_return;
        }
        answer->push_back('\n');
        co_await asio::async_write(socket, asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
        wipeSecret(*answer);
    }

    void removeFolder() {
        if (folder_.empty()) return;
        ::unlink(socketPath_.c_str());
        ::unlink((wrapperFolder_ + "/sudo").c_str());
        ::rmdir(wrapperFolder_.c_str());
        ::rmdir(folder_.c_str());
        folder_.clear();
    }

    Options options_;
    Handler handler_;
    Forget forget_;
    stream_protocol::acceptor acceptor_;
    std::string folder_;
    std::string socketPath_;
    std::string wrapperFolder_;
};

}  // namespace

std::optional<SudoAsking> verifySudoAsking(int peerPid, unsigned peerUid, const SudoAskpass::Options& options) {
    const unsigned self = ::geteuid();
    if (peerPid <= 1 || peerUid != self) return std::nullopt;

    // The helper: our program, running as this user and nobody else.
    struct stat helper {
    }, image{};
    if (::stat(options.helperPath.c_str(), &helper) != 0) return std::nullopt;
    std::string peer = "/proc/" + std::to_string(peerPid);
    if (::stat((peer + "/exe").c_str(), &image) != 0 || !sameFile(helper, image)) return std::nullopt;
    auto helperStatus = readStatus(peerPid);
    if (!helperStatus || helperStatus->realUid != self || helperStatus->effectiveUid != self) return std::nullopt;

    // Its parent: a root-owned setuid sudo this user started. The kernel
    // hides a setuid process's image from an ordinary user, but not its
    // user ids; where the image can be read it must be that sudo.
    struct stat sudo {};
    if (::stat(options.sudoPath.c_str(), &sudo) != 0 || sudo.st_uid != 0 || !(sudo.st_mode & S_ISUID) ||
        !S_ISREG(sudo.st_mode))
        return std::nullopt;
    int sudoPid = helperStatus->parent;
    if (sudoPid <= 1) return std::nullopt;
    auto sudoStatus = readStatus(sudoPid);
    if (!sudoStatus || sudoStatus->name != "sudo" || sudoStatus->realUid != self || sudoStatus->effectiveUid != 0)
        return std::nullopt;
    struct stat sudoImage {};
    std::string parent = "/proc/" + std::to_string(sudoPid);
    if (::stat((parent + "/exe").c_str(), &sudoImage) == 0) {
        if (!sameFile(sudo, sudoImage)) return std::nullopt;
    } else if (errno != EACCES && errno != EPERM) {
        return std::nullopt;
    }

    // What the helper prints must reach sudo alone: an unnamed pipe that no
    // process this user can see holds besides the two of them.
    auto output = linkText(peer + "/fd/1");
    if (!output || output->rfind("pipe:", 0) != 0) return std::nullopt;
    if (someoneElseHolds(*output, peerPid, sudoPid)) return std::nullopt;
    // The helper must still be sudo's child now that its pipe was looked at.
    auto again = readStatus(peerPid);
    if (!again || again->parent != sudoPid) return std::nullopt;

    SudoAsking asking;
    asking.sudoPid = sudoPid;
    int next = sudoStatus->parent;
    while (next > 1 && static_cast<int>(asking.ancestors.size()) < kMostAncestors) {
        asking.ancestors.push_back(next);
        auto status = readStatus(next);
        if (!status) break;
        next = status->parent;
    }
    return asking;
}

namespace {

// The NUL-separated words of the process's command line.
std::vector<std::string> commandLine(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(file, word, '\0')) words.push_back(word);
    return words;
}

// Whether sudo's options, before its command, name standard input as its
// password channel.
bool readsPasswordFromInput(const std::vector<std::string>& argv) {
    static const std::string_view kValued = "CDgpRrTtUu";
    static const std::vector<std::string_view> kValuedLong = {
        "--user", "--group", "--prompt", "--close-from", "--chdir",          "--host",
        "--role", "--type",  "--chroot", "--other-user", "--command-timeout"};
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string_view word = argv[i];
        if (word == "--" || word.size() < 2 || word[0] != '-') return false;
        if (word.rfind("--", 0) == 0) {
            if (word == "--stdin") return true;
            if (word.find('=') == std::string_view::npos &&
                std::find(kValuedLong.begin(), kValuedLong.end(), word) != kValuedLong.end())
                ++i;
            continue;
        }
        for (std::size_t c = 1; c < word.size(); ++c) {
            if (word[c] == 'S') return true;
            if (kValued.find(word[c]) != std::string_view::npos) {
                if (c + 1 == word.size()) ++i;
                break;
            }
        }
    }
    return false;
}

}  // namespace

std::optional<int> findSudoReadingInput(int shellPid, const std::string& sudoPath) {
    const unsigned self = ::geteuid();
    struct stat sudo {};
    if (shellPid <= 1 || ::stat(sudoPath.c_str(), &sudo) != 0 || sudo.st_uid != 0 || !(sudo.st_mode & S_ISUID) ||
        !S_ISREG(sudo.st_mode))
        return std::nullopt;
    std::map<int, ProcessStatus> table;
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    while (auto* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        int pid = std::atoi(entry->d_name);
        if (auto status = readStatus(pid)) table.emplace(pid, std::move(*status));
    }
    ::closedir(proc);
    std::set<int> parents;
    for (const auto& [pid, status] : table) parents.insert(status.parent);
    auto below = [&](int pid) {
        for (int hops = 0; pid > 1 && hops < kMostAncestors; ++hops) {
            auto it = table.find(pid);
            if (it == table.end()) return false;
            pid = it->second.parent;
            if (pid == shellPid) return true;
        }
        return false;
    };
    auto shellInput = linkText("/proc/" + std::to_string(shellPid) + "/fd/0");
    std::optional<int> found;
    for (const auto& [pid, status] : table) {
        // A sudo with a child has taken its password and runs its command.
        if (status.name != "sudo" || status.realUid != self || status.effectiveUid != 0 || parents.count(pid) ||
            !below(pid))
            continue;
        std::string folder = "/proc/" + std::to_string(pid);
        struct stat image {};
        if (::stat((folder + "/exe").c_str(), &image) == 0) {
            if (!sameFile(sudo, image)) continue;
        } else if (errno != EACCES && errno != EPERM) {
            continue;
        }
        if (!readsPasswordFromInput(commandLine(pid))) continue;
        if (auto input = linkText(folder + "/fd/0"); input && input != shellInput) continue;
        if (found) return std::nullopt;
        found = pid;
    }
    return found;
}

std::shared_ptr<SudoAskpass> startSudoAskpass(asio::any_io_executor executor, SudoAskpass::Options options,
                                              SudoAskpass::Handler handler, SudoAskpass::Forget forget) {
    // One strand: the acceptor and every ask are touched one at a time.
    auto channel = std::make_shared<SudoAskpassChannel>(asio::make_strand(std::move(executor)), std::move(options),
                                                        std::move(handler), std::move(forget));
    channel->open();
    return channel;
}

}  // namespace bexil
