/*
 * Gives a test a message bus of its own and lets it play the login manager on it. PrivateBus
 * spawns the daemon and reads its address from a pipe; that address is what connectTo and
 * FakeLogind need, so the bus has to be up first. FakeLogind then serves calls on its own thread,
 * while the test thread talks to it through mutex-guarded lists and an eventfd that cuts the wait
 * short. Failures in the constructors are not thrown: they show as an empty address() or a false
 * ready(), which the test has to check before going on.
 */
#pragma once

// A private dbus-daemon in a temp folder and a stand-in logind on it, for the
// tests of the logind-backed platform pieces. Header-only: the test folder
// compiles only its *Test.cpp files.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "support/BusConfig.hpp"
#include "support/Eventually.hpp"

extern char** environ;

namespace bexil::testing {

inline constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

inline bool haveDbusDaemon() { return ::access(kDbusDaemon, X_OK) == 0; }

// An address where no bus listens: a socket in a folder that does not exist.
inline std::string missingBusAddress() {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("bexil-no-bus-" + std::to_string(rd()) + std::to_string(rd()));
    return "unix:path=" + (dir / "socket").string();
}

// A dbus-daemon listening on a socket in its own temp folder; stopped and
// removed on destruction.
class PrivateBus {
public:
    PrivateBus() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("bexil-bus-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        auto config = dir_ / "bus.conf";
        writeOpenBusConfig(config, dir_ / "socket");

        // The constructor reads the daemon's standard output through this pipe. O_CLOEXEC closes
        // both original ends in the daemon at exec; the copy that dup2 makes on descriptor 1 does
        // not carry the flag and stays open.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Its complaints about resource limits are noise here.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string configArg = "--config-file=" + config.string();
        char* argv[] = {const_cast<char*>(kDbusDaemon),       const_cast<char*>(configArg.c_str()),
                        const_cast<char*>("--nofork"),        const_cast<char*>("--nopidfile"),
                        const_cast<char*>("--print-address"), nullptr};
        // The parent closes its own write end right after the spawn. If the daemon exits without
        // printing anything, no writer is left, so the read below gets end of file at once instead
        // of waiting out the timeout.
        int r = ::posix_spawn(&pid_, kDbusDaemon, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (r != 0) {
            // posix_spawn leaves the pid unspecified on failure, so it is reset here to keep
            // stop() from signalling an unrelated process.
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        // The daemon prints its address once it listens.
        std::string line;
        char c;
        // The 5000 ms limit applies to each byte, not to the whole line. The newline ends the loop
        // before it is appended, so the address is stored without it.
        pollfd pfd{out[0], POLLIN, 0};
        while (::poll(&pfd, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (!line.empty()) address_ = line;
    }

    ~PrivateBus() {
        // The daemon goes first, so that nothing is using the folder while it is removed. The
        // error_code overload keeps a failed removal from throwing out of the destructor.
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::optional<std::string>& address() const { return address_; }
    const std::filesystem::path& dir() const { return dir_; }

    // May be called by a test to take the bus away early. It waits until the daemon has really
    // exited, and resetting pid_ makes a second call, such as the one from the destructor, do
    // nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::filesystem::path dir_;
    std::optional<std::string> address_;
    pid_t pid_ = -1;
};

// Returns a connection the caller owns and must release, or nullptr if a step fails.
// sd_bus_set_bus_client makes sd-bus send the Hello greeting that a bus daemon expects before
// other traffic. sd_bus_start does not wait for the answer, so a non-null result does not yet
// prove that the daemon accepted the client.
inline sd_bus* connectTo(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

// Whether the machine's system bus answers and has logind on it (a container
// usually has neither).
inline bool systemBusHasLogind() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int hasOwner = 0;
    // Asks the bus itself who owns the name rather than calling logind, so the question does not
    // start the service. A failed call leaves reply null, which the unref below accepts.
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", "org.freedesktop.login1");
    if (r >= 0) r = sd_bus_message_read(reply, "b", &hasOwner);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return r >= 0 && hasOwner;
}

// Owns org.freedesktop.login1 on the bus: answers Inhibit with one end of a
// pipe (the other end shows when the caller closes its lock) and emits
// PrepareForSleep on request. Runs on a thread of its own.
class FakeLogind {
public:
    // The fd is the read end of the pipe and belongs to FakeLogind. Copies handed out by
    // inhibitors() carry the same number, so they must not close it and are of use only while the
    // FakeLogind lives.
    struct Inhibitor {
        std::string what, who, why, mode;
        int fd = -1;
    };

    explicit FakeLogind(const std::string& address) {
        bus_ = connectTo(address);
        if (!bus_) return;
        // The object is registered before the name is requested, so a client that sees the name
        // owned also finds the handler in place.
        if (sd_bus_add_object(bus_, &slot_, "/org/freedesktop/login1", &FakeLogind::onMessage, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
            return;
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Set before the thread starts and not changed afterwards, which is why ready() reads it
        // without the mutex.
        ready_ = true;
        thread_ = std::thread([this] { run(); });
    }

    ~FakeLogind() {
        if (thread_.joinable()) {
            // The flag is set before the wake-up, so the thread finds it as soon as its poll
            // returns. Only after the join may the bus be released, since run() uses it without a
            // lock.
            stopping_ = true;
            wake();
            thread_.join();
        }
        for (auto& i : inhibitors_) ::close(i.fd);
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    bool ready() const { return ready_; }

    // Makes later Inhibit calls whose "what" equals this whole string fail with access denied. A
    // refusal of "sleep" does not touch a request for "sleep:idle".
    void refuse(const std::string& what) {
        std::lock_guard lock(mutex_);
        refused_.insert(what);
    }

    // Only queues the value: an sd_bus connection must not be used from two threads at once, so
    // the signal is sent by run(). It may therefore reach listeners after this call has returned.
    void emitPrepareForSleep(bool sleeping) {
        {
            std::lock_guard lock(mutex_);
            pendingSignals_.push_back(sleeping);
        }
        wake();
    }

    std::vector<Inhibitor> inhibitors() const {
        std::lock_guard lock(mutex_);
        return inhibitors_;
    }

    // True once every holder of the lock's descriptor has closed it.
    static bool isReleased(const Inhibitor& inhibitor) {
        // A pipe's read end reports POLLHUP once no write end is open anywhere. The zero timeout
        // makes this a snapshot, so a test that waits for a release has to ask repeatedly.
        pollfd pfd{inhibitor.fd, POLLIN, 0};
        return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP) != 0;
    }

private:
    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<FakeLogind*>(userdata);
        // Returning 0 tells sd-bus that the message was not handled here, and it goes on with its
        // default treatment. A positive value means handled, and a negative one is turned into an
        // error reply.
        if (!sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) return 0;
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0)
            return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
        {
            std::lock_guard lock(self->mutex_);
            if (self->refused_.count(what))
                return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
        // Recorded before the answer goes out, so the caller sees it at once.
        {
            std::lock_guard lock(self->mutex_);
            self->inhibitors_.push_back({what, who, why, mode, fds[0]});
        }
        // sd-bus duplicates the descriptor into the reply, so the local write end is closed
        // whether or not the reply succeeded. If it stayed open, isReleased() could never become
        // true.
        int r = sd_bus_reply_method_return(m, "h", fds[1]);
        ::close(fds[1]);
        return r < 0 ? r : 1;
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }

    void run() {
        while (!stopping_) {
            std::vector<bool> signals;
            {
                std::lock_guard lock(mutex_);
                // Swapping takes the whole queue in order and frees the mutex before any bus
                // traffic, so the test thread is not held up by a send.
                signals.swap(pendingSignals_);
            }
            for (bool sleeping : signals) {
                sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                   "b", static_cast<int>(sleeping));
            }
            if (!signals.empty()) sd_bus_flush(bus_);
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return;
            // One call handles at most one step of work, so the loop goes round again until
            // nothing is left. Polling earlier could sleep on messages that sd-bus has already
            // read into its own queue.
            if (r > 0) continue;
            pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                             {wakeFd_, POLLIN, 0}};
            ::poll(fds, 2, 1000);
            // A single read resets the eventfd counter to zero. Three quick emits may leave it at
            // 3 and cause one wake-up, but nothing is lost, because the values themselves wait in
            // pendingSignals_.
            if (fds[1].revents) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
            }
        }
    }

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    int wakeFd_ = -1;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Guards refused_, pendingSignals_ and inhibitors_, which both threads touch. It is mutable so
    // that the const inhibitors() can lock it.
    mutable std::mutex mutex_;
    std::set<std::string> refused_;
    std::vector<bool> pendingSignals_;
    std::vector<Inhibitor> inhibitors_;
};

// A test with its own bus; skipped where dbus-daemon is not installed.
class PrivateBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveDbusDaemon()) GTEST_SKIP() << "dbus-daemon is not installed";
        bus_.emplace();
        ASSERT_TRUE(bus_->address()) << "the private dbus-daemon did not start";
    }
    // Dereferences two optionals, so it is valid only after SetUp has passed its assertion; a
    // failed or skipped SetUp keeps the test body from running.
    const std::string& address() const { return *bus_->address(); }

    // Optional so that the daemon is spawned in SetUp, after the check for its binary, and not
    // when the fixture is constructed.
    std::optional<PrivateBus> bus_;
};

}  // namespace bexil::testing
