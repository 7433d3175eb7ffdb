/*
 * Passes URLs and show requests over a Unix socket, with the listening server on an io_context
 * that the test turns itself and the client on a second thread or in a child process. The server
 * answers while runUntil turns that context, so a client call has to overlap with it. Handlers run
 * on the test's own thread, which is why the received vectors need no lock. Other cases cover a
 * second listener, a leftover socket file, a read-only file system and the default path.
 */
#include "platform/UrlHandoff.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::runUntil;
using testing::TempFolder;

// Uses lstat so that a link in the path's place would show its own mode, not its target's. The
// mask drops the file type: a socket's 0140600 comes back as 0600.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Hands a URL over from another thread while the test's context serves.
bool handOffWhileServing(asio::io_context& io, const fs::path& socket, std::string url) {
    // -1 stands for a client that has not finished, so 0 (refused) and 1 (taken) both end the
    // wait. It is atomic because the client thread writes it while this thread polls.
    std::atomic<int> result{-1};
    std::thread client([&] { result = handOffUrl(socket, url) ? 1 : 0; });
    runUntil(io, [&] { return result != -1; });
    // The client thread refers to the locals and parameters of this function, so it has to end
    // before they do.
    client.join();
    return result == 1;
}

TEST(UrlHandoffTest, SecondInstanceHandsItsUrlToTheRunningOne) {
    TempFolder temp;
    asio::io_context io;
    auto socket = temp / "runtime" / "Bexil" / "url-handoff.sock";
    std::vector<std::string> received;
    UrlHandoffServer server(io.get_executor(), socket, [&](std::string url) { received.push_back(std::move(url)); });
    ASSERT_TRUE(server.start());
    // The test creates neither "runtime" nor the folder below it, so start() has to make the
    // missing levels as well as set the modes.
    EXPECT_EQ(modeOf(socket.parent_path()), 0700u);
    EXPECT_EQ(modeOf(socket), 0600u);

    EXPECT_TRUE(handOffWhileServing(io, socket, "com.bexil.macos://login-callback?code=abc"));
    ASSERT_TRUE(runUntil(io, [&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], "com.bexil.macos://login-callback?code=abc");

    // Another process: a real second instance.
    pid_t pid = ::fork();
    // _exit leaves the child without running exit handlers or flushing output buffers copied from
    // the parent, and keeps it from going on with the test body.
    if (pid == 0) _exit(handOffUrl(socket, "com.bexil.macos://login-callback?code=child") ? 0 : 1);
    int status = -1;
    // WNOHANG lets the context go on serving between checks; a blocking wait would stall the
    // server that the child is waiting for. The initial -1 does not decode as a normal exit, so a
    // child that has not ended fails the check below.
    runUntil(io, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(runUntil(io, [&] { return received.size() == 2; }));
    EXPECT_EQ(received[1], "com.bexil.macos://login-callback?code=child");

    // Control characters and oversized lines are not handed over.
    EXPECT_FALSE(handOffWhileServing(io, socket, "com.bexil.macos://x\ny"));
    // One byte above the limit, the shortest length that has to be refused.
    EXPECT_FALSE(handOffWhileServing(io, socket, std::string(kMaxHandoffUrlBytes + 1, 'a')));
    EXPECT_EQ(received.size(), 2u);
}

TEST(UrlHandoffTest, AShowRequestIsTakenOnlyWhereWindowsCanBeShownAndIsNoUrl) {
    TempFolder temp;
    asio::io_context io;
    // Same threading as handOffWhileServing, but the client sends the show request instead of a
    // URL.
    auto ask = [&](const fs::path& socket) {
        std::atomic<int> result{-1};
        std::thread client([&] { result = askToShowWindows(socket) ? 1 : 0; });
        runUntil(io, [&] { return result != -1; });
        client.join();
        return result == 1;
    };
    std::vector<std::string> urls;
    auto takeUrl = [&](std::string url) { urls.push_back(std::move(url)); };

    // A daemon without windows: the request goes unanswered.
    UrlHandoffServer headless(io.get_executor(), temp / "a" / "url-handoff.sock", takeUrl);
    ASSERT_TRUE(headless.start());
    EXPECT_FALSE(ask(temp / "a" / "url-handoff.sock"));

    int shown = 0;
    UrlHandoffServer windowed(io.get_executor(), temp / "b" / "url-handoff.sock", takeUrl);
    // Registering this handler is what sets the server apart from the headless one; without it the
    // same request is refused.
    windowed.onShowRequest([&] { ++shown; });
    ASSERT_TRUE(windowed.start());
    EXPECT_TRUE(ask(temp / "b" / "url-handoff.sock"));
    ASSERT_TRUE(runUntil(io, [&] { return shown == 1; }));
    // The request's line handed over as a URL asks for nothing.
    EXPECT_FALSE(handOffWhileServing(io, temp / "b" / "url-handoff.sock", std::string(kShowWindowsRequest)));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(urls, std::vector<std::string>{});
}

TEST(UrlHandoffTest, OnlyOneInstanceListensAndADeadOnesSocketIsReplaced) {
    TempFolder temp;
    asio::io_context io;
    auto socket = temp / "Bexil" / "url-handoff.sock";
    {
        UrlHandoffServer first(io.get_executor(), socket, {});
        ASSERT_TRUE(first.start());
        UrlHandoffServer second(io.get_executor(), socket, {});
        // Losing to a live listener is reported as false, not as an exception.
        EXPECT_FALSE(second.start());
    }
    // A context that ran out of work counts as stopped and would run nothing more until restarted.
    // The poll then runs what the two destroyed servers left queued, without waiting for anything
    // new.
    io.restart();
    io.poll();
    // A socket file whose owner is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ::unlink(socket.c_str());
    // bind creates the socket file and close does not remove it. With no listener behind it, the
    // path exists but a connection to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    std::vector<std::string> received;
    UrlHandoffServer replacement(io.get_executor(), socket, [&](std::string url) { received.push_back(url); });
    ASSERT_TRUE(replacement.start());
    EXPECT_TRUE(handOffWhileServing(io, socket, "com.bexil.macos://login-callback?code=1"));
    EXPECT_TRUE(runUntil(io, [&] { return received.size() == 1; }));
}

// What start() says on a read-only file system: run in a child with a
// mount namespace of its own, holding a read-only tmpfs at `mountPoint` with
// an empty private "Bexil" folder in it. "skip: ..." where the machine
// allows no such namespace.
std::string startOnReadOnlyFolder(const fs::path& mountPoint) {
    // Carries the child's text back to the parent; the child writes to out[1], the parent reads
    // from out[0].
    int out[2];
    if (::pipe(out) != 0) return "skip: no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        auto say = [&](const std::string& text) {
            [[maybe_unused]] auto n = ::write(out[1], text.data(), text.size());
            _exit(0);
        };
        // A mount namespace alone needs privileges; the second attempt adds a user namespace, in
        // which an ordinary user may hold them.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            say(std::string("skip: ") + std::strerror(errno));
        // The order matters: private propagation first, so that the tmpfs does not show up outside
        // the child, and the folder before the remount, after which nothing can be created.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "mode=0700") != 0 ||
            ::mkdir((mountPoint / "Bexil").c_str(), 0700) != 0 ||
            ::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            say(std::string("skip: ") + std::strerror(errno));
        std::string said;
        asio::io_context io;
        // The two folders fail at different steps: "Bexil" exists, so creating the socket fails,
        // while "Missing" already fails at creating the folder.
        for (auto folder : {mountPoint / "Bexil", mountPoint / "Missing"}) {
            UrlHandoffServer server(io.get_executor(), folder / "url-handoff.sock", {});
            try {
                server.start();
                said += "started\n";
            } catch (const std::exception& e) {
                said += std::string(e.what()) + "\n";
            }
        }
        // say() ends the child here, so it does not reach the parent's half below.
        say(said);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    // The read returns 0 once no write end is open, which is why the parent closed its own above.
    // Reading comes before waitpid so that a child with much to say cannot block on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

TEST(UrlHandoffTest, AReadOnlyFileSystemIsReportedInPlainWords) {
    TempFolder temp;
    auto mountPoint = temp / "runtime";
    // The folder has to exist beforehand, as the child mounts its tmpfs over it.
    fs::create_directories(mountPoint);
    auto said = startOnReadOnlyFolder(mountPoint);
    if (said.starts_with("skip: ")) GTEST_SKIP() << "no mount namespace: " << said;
    EXPECT_EQ(said, "The hand-off socket " + (mountPoint / "Bexil" / "url-handoff.sock").string() +
                        " could not be created: Read-only file system\n"
                        "The hand-off folder " +
                        (mountPoint / "Missing").string() + " could not be created: Read-only file system\n");
}

TEST(UrlHandoffTest, NothingListeningMeansNoHandOff) {
    TempFolder temp;
    // The short timeout bounds the wait; no context has to run, since there is no server to serve.
    EXPECT_FALSE(handOffUrl(temp / "missing.sock", "com.bexil.macos://login-callback", std::chrono::milliseconds(200)));
}

TEST(UrlHandoffTest, DefaultSocketLivesInTheRuntimeFolder) {
    // Gives the same answer whatever variable is asked for, so these cases do not pin the
    // variable's name.
    auto env = [](std::optional<std::string> runtime) { return [runtime](const char*) { return runtime; }; };
    EXPECT_EQ(defaultHandoffSocketPath(env("/run/user/1000")), fs::path("/run/user/1000/Bexil/url-handoff.sock"));
    EXPECT_EQ(defaultHandoffSocketPath(env(std::nullopt)), std::nullopt);
    EXPECT_EQ(defaultHandoffSocketPath(env("relative")), std::nullopt);
}

}  // namespace
}  // namespace bexil
