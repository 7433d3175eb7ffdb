#include "platform/linux/PosixProcessLauncher.hpp"
#include "platform/linux/SignalNumber.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace bexil {
namespace asio = boost::asio;

namespace {

ExitStatus decodeWaitStatus(int status) noexcept {
    if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status), 0};
    if (WIFSIGNALED(status)) return ExitStatus{false, 0, WTERMSIG(status)};
    return ExitStatus{true, 0, 0};
}

// Owns a descriptor until it is handed on.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe(const std::string& executable) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        int err = errno;
        throw LaunchError(executable, err, executable + ": " + std::strerror(err));
    }
    Pipe p;
    p.read = UniqueFd(fds[0]);
    p.write = UniqueFd(fds[1]);
    return p;
}

class PosixChild final : public ChildProcess, public std::enable_shared_from_this<PosixChild> {
public:
    PosixChild(asio::any_io_executor owner, int pid, bool ownGroup, int pidfd, ProcessHandlers handlers,
               std::chrono::milliseconds drainLimit)
        : owner_(std::move(owner)),
          pid_(pid),
          ownGroup_(ownGroup),
          pidfd_(pidfd),
          handlers_(std::move(handlers)),
          drainLimit_(drainLimit) {}

    ~PosixChild() override {
        // A child nobody waits for any more is reaped when it has already
        // ended; the pidfd closes with its descriptor.
        std::lock_guard lock(mutex_);
        if (!status_) {
            int status = 0;
            ::waitpid(pid_, &status, WNOHANG);
        }
        if (!pidfdWatch_ && pidfd_ >= 0) ::close(pidfd_);
    }

    void begin(UniqueFd stdinFd, UniqueFd stdoutFd, UniqueFd stderrFd) {
        if (stdinFd.get() >= 0) stdin_.emplace(owner_, stdinFd.release());
        if (stdoutFd.get() >= 0) {
            stdout_.emplace(owner_, stdoutFd.release());
            readMore(stdout_, stdoutBuffer_, true);
        }
        if (stderrFd.get() >= 0) {
            stderr_.emplace(owner_, stderrFd.release());
            readMore(stderr_, stderrBuffer_, false);
        }
        if (pidfd_ >= 0) {
            pidfdWatch_.emplace(owner_, pidfd_);
            waitForExit();
        } else {
            pollTimer_.emplace(owner_);
            pollForExit();
        }
    }

    int pid() const override { return pid_; }

    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return !status_;
    }

    std::optional<ExitStatus> exitStatus() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    void write(std::string bytes) override {
        if (bytes.empty()) return;
        asio::dispatch(owner_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
            self->enqueue(std::move(bytes));
        });
    }

    void closeStdin() override {
        asio::dispatch(owner_, [self = shared_from_this()] {
            self->closeRequested_ = true;
            if (!self->writing_) self->closeStdinNow();
        });
    }

    bool signal(ProcessSignal signal) override { return send(signal, false); }
    bool signalGroup(ProcessSignal signal) override { return send(signal, true); }

    void pauseOutput() override { outputPaused_ = true; }

    void resumeOutput() override {
        outputPaused_ = false;
        if (stdoutParked_) {
            stdoutParked_ = false;
            if (stdout_) readMore(stdout_, stdoutBuffer_, true);
        }
        if (stderrParked_) {
            stderrParked_ = false;
            if (stderr_) readMore(stderr_, stderrBuffer_, false);
        }
    }

    asio::any_io_executor executor() const override { return owner_; }

private:
    using Descriptor = asio::posix::stream_descriptor;
    using Buffer = std::array<char, 64 * 1024>;

    bool send(ProcessSignal signal, bool group) {
        std::lock_guard lock(mutex_);
        if (group && !ownGroup_) return false;
        if (!isSafeSignalTarget(pid_, group, static_cast<int>(::getpid()), static_cast<int>(::getpgrp()))) return false;
        int number = signalNumber(signal);
        // The kernel keeps a group's number in use while any member lives,
        // so the group outlives its leader and still names only its own.
        if (group) return ::kill(-pid_, number) == 0;
        if (status_) return false;
        // The pidfd names this child even if its PID were ever reused.
        if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0) == 0;
        return ::kill(pid_, number) == 0;
    }

    void readMore(std::optional<Descriptor>& stream, Buffer& buffer, bool isStdout) {
        stream->async_read_some(asio::buffer(buffer), [self = shared_from_this(), &stream, &buffer, isStdout](
                                                          boost::system::error_code ec, std::size_t n) {
            if (n > 0) {
                auto& handler = isStdout ? self->handlers_.onStdout : self->handlers_.onStderr;
                if (handler) handler(std::string_view(buffer.data(), n), SendReceipt{});
            }
            if (ec || self->drained_) {
                boost::system::error_code ignored;
                stream->close(ignored);
                stream.reset();
                self->maybeFinish();
                return;
            }
            if (self->outputPaused_) {
                (isStdout ? self->stdoutParked_ : self->stderrParked_) = true;
                return;
            }
            self->readMore(stream, buffer, isStdout);
        });
    }

    void waitForExit() {
        pidfdWatch_->async_wait(Descriptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            if (self->tryReap() || ec) {
                if (ec) self->markGone();
                self->maybeFinish();
                return;
            }
            self->waitForExit();
        });
    }

    // Without pidfds (old kernels, strict sandboxes) the exit is polled.
    void pollForExit() {
        pollTimer_->expires_after(std::chrono::milliseconds(10));
        pollTimer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (self->tryReap() || ec) {
                if (ec) self->markGone();
                self->maybeFinish();
                return;
            }
            self->pollForExit();
        });
    }

    bool tryReap() {
        std::lock_guard lock(mutex_);
        if (status_) return true;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = decodeWaitStatus(status);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            // Reaped elsewhere: nothing more will be learnt about it.
            status_ = ExitStatus{};
            return true;
        }
        return false;
    }

    void markGone() {
        std::lock_guard lock(mutex_);
        if (!status_) status_ = ExitStatus{};
    }

    void maybeFinish() {
        if (exitDelivered_) return;
        {
            std::lock_guard lock(mutex_);
            if (!status_) return;
        }
        if (!stdout_ && !stderr_) {
            deliverExit();
            return;
        }
        if (drainTimer_) return;
        // A grandchild may hold the pipes open; its output is not waited for
        // past the limit.
        drainTimer_.emplace(owner_, drainLimit_);
        drainTimer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;
            self->drained_ = true;
            boost::system::error_code ignored;
            // Nobody takes the rest: a parked read would never finish.
            for (auto [parked, stream] :
                 {std::pair{&self->stdoutParked_, &self->stdout_}, std::pair{&self->stderrParked_, &self->stderr_}}) {
                if (!*parked || !*stream) continue;
                *parked = false;
                (*stream)->close(ignored);
                stream->reset();
            }
            if (self->stdout_) self->stdout_->cancel(ignored);
            if (self->stderr_) self->stderr_->cancel(ignored);
            self->maybeFinish();
        });
    }

    void deliverExit() {
        exitDelivered_ = true;
        if (drainTimer_) drainTimer_->cancel();
        auto onExit = std::move(handlers_.onExit);
        handlers_ = {};
        ExitStatus status;
        {
            std::lock_guard lock(mutex_);
            status = *status_;
        }
        if (onExit) onExit(status);
    }

    void enqueue(std::string bytes) {
        if (!stdin_ || closeRequested_) return;
        pending_.push_back(std::move(bytes));
        if (!writing_) writeNext();
    }

    void writeNext() {
        if (pending_.empty() || !stdin_) {
            writing_ = false;
            pending_.clear();
            if (closeRequested_) closeStdinNow();
            return;
        }
        writing_ = true;
        asio::async_write(*stdin_, asio::buffer(pending_.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec) {
                                  // The child stopped reading: what is left is dropped.
                                  self->pending_.clear();
                                  self->writing_ = false;
                                  self->closeStdinNow();
                                  return;
                              }
                              self->pending_.pop_front();
                              self->writeNext();
                          });
    }

    void closeStdinNow() {
        if (!stdin_) return;
        boost::system::error_code ignored;
        stdin_->close(ignored);
        stdin_.reset();
    }

    asio::any_io_executor owner_;
    const int pid_;
    const bool ownGroup_;
    const int pidfd_;
    ProcessHandlers handlers_;
    std::chrono::milliseconds drainLimit_;

    std::optional<Descriptor> stdin_, stdout_, stderr_, pidfdWatch_;
    Buffer stdoutBuffer_{}, stderrBuffer_{};
    std::deque<std::string> pending_;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool exitDelivered_ = false;
    bool drained_ = false;
    bool outputPaused_ = false;
    bool stdoutParked_ = false;
    bool stderrParked_ = false;
    std::optional<asio::steady_timer> drainTimer_, pollTimer_;

    mutable std::mutex mutex_;  // the reaped status and signalling
    std::optional<ExitStatus> status_;
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

bool isSafeSignalTarget(int target, bool isGroup, int ownPid, int ownGroup) noexcept {
    if (target <= 1) return false;
    if (isGroup) return target != ownGroup;
    return target != ownPid;
}

PosixProcessLauncher::PosixProcessLauncher() : PosixProcessLauncher(Options{}) {}

PosixProcessLauncher::PosixProcessLauncher(Options options) : options_(options) {
    // A child that closes its input must not end the daemon through SIGPIPE;
    // the failed write is reported as an error instead. Children get the
    // default disposition back at spawn.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::shared_ptr<ChildProcess> PosixProcessLauncher::launch(const ProcessCommand& spec, asio::any_io_executor owner,
                                                           ProcessHandlers handlers) {
    const std::string& exe = spec.executable;
    if (exe.empty()) throw LaunchError(exe, EINVAL, "No executable given");
    if (!spec.workingDirectory.empty()) {
        struct stat st {};
        if (::stat(spec.workingDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw LaunchError(exe, ENOENT, "The folder " + spec.workingDirectory + " does not exist");
    }

    Pipe in, out, err;
    if (spec.stdinMode == StdioMode::pipe) in = makePipe(exe);
    if (spec.stdoutMode == StdioMode::pipe) out = makePipe(exe);
    if (spec.stderrMode == StdioMode::pipe) err = makePipe(exe);
    if (spec.stderrMode == StdioMode::sharedWithStdout && spec.stdoutMode != StdioMode::pipe)
        throw LaunchError(exe, EINVAL, "Standard error can only share a standard output pipe");

    SpawnActions fa;
    auto route = [&](StdioMode mode, int target, int childEnd, int nullFlags) {
        switch (mode) {
        case StdioMode::pipe: posix_spawn_file_actions_adddup2(&fa.actions, childEnd, target); break;
        case StdioMode::null: posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", nullFlags, 0); break;
        case StdioMode::inherit: break;
        case StdioMode::sharedWithStdout:
            if (target == 2)
                posix_spawn_file_actions_adddup2(&fa.actions, 1, 2);
            else
                posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", nullFlags, 0);
            break;
        }
    };
    route(spec.stdinMode, 0, in.read.get(), O_RDONLY);
    route(spec.stdoutMode, 1, out.write.get(), O_WRONLY);
    route(spec.stderrMode, 2, err.write.get(), O_WRONLY);
    if (!spec.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&fa.actions, spec.workingDirectory.c_str());
    // Sockets and files of the daemon never leak into a child.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

    SpawnAttributes sa;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&sa.attributes, 0);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s = 1; s < 32; ++s)
        if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&sa.attributes, &defaults);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&sa.attributes, &mask);
    posix_spawnattr_setflags(&sa.attributes, flags);

    std::vector<char*> argv;
    argv.reserve(spec.arguments.size() + 2);
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    envStrings.reserve(spec.environment.size());
    for (const auto& [key, value] : spec.environment) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa.actions, &sa.attributes, argv.data(), envp.data());
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (rc != 0) throw LaunchError(exe, rc, exe + ": " + std::strerror(rc));

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto child = std::make_shared<PosixChild>(std::move(owner), static_cast<int>(pid), spec.newProcessGroup,
                                              pidfd < 0 ? -1 : pidfd, std::move(handlers), options_.drainLimit);
    child->begin(std::move(in.write), std::move(out.read), std::move(err.read));
    return child;
}

}  // namespace bexil
