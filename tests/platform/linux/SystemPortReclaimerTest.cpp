/*
 * Tests that a busy port is freed only when an earlier run of this same executable holds it, and
 * that other holders are reported and left running. The test binary starts itself again with a
 * gtest filter, so two of the tests here are really bodies for child processes and skip themselves
 * unless an environment variable is set. Children hand their results back through a temp file that
 * appears under its final name only when complete. Child owns each spawned process and makes sure
 * it is gone at the end of the test.
 */
#include "platform/services/PlatformServices.hpp"
#include "support/Eventually.hpp"
#include "support/OrdinaryUser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Names the variable that carries the path of the result file. Its presence is also the sign that
// the process was started as a child.
constexpr const char* kHolderFileVariable = "BEXIL_PORT_HOLDER_FILE";

// Runs only inside the child that the tests below start from this very
// executable: it plays an earlier instance that still holds its port.
TEST(PortHolderChild, ListensUntilEnded) {
    const char* file = std::getenv(kHolderFileVariable);
    if (!file) GTEST_SKIP() << "only run as a child";
    boost::asio::io_context io;
    // Port 0 lets the kernel choose a free port, so runs side by side do not collide; the parent
    // learns the number from the file.
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    {
        // The inner scope closes and flushes the stream before the rename. The rename then puts
        // the whole file in place in one step, so a parent that sees the name can never read "401"
        // of "40123".
        std::ofstream out(std::string(file) + ".tmp");
        out << acceptor.local_endpoint().port();
    }
    fs::rename(std::string(file) + ".tmp", file);
    // Long enough for the parent to act, yet limited, so the process ends by itself even if the
    // parent dies first.
    std::this_thread::sleep_for(30s);
}

constexpr const char* kReclaimPortVariable = "BEXIL_RECLAIM_PORT";

// Runs only inside the child that the ordinary user's test starts: reclaims
// the port as that user and writes down what it found.
TEST(ReclaimerChild, WritesWhatHoldsThePort) {
    const char* port = std::getenv(kReclaimPortVariable);
    const char* file = std::getenv(kHolderFileVariable);
    if (!port || !file) GTEST_SKIP() << "only run as a child";
    auto result = makePortReclaimer()->reclaim(static_cast<std::uint16_t>(std::atoi(port)));
    {
        std::ofstream out(std::string(file) + ".tmp");
        // The first line is the outcome as a number, followed by one tab-separated line per
        // holder. The ordinary user's test compares this text exactly, so a change of format must
        // be made in both places.
        out << static_cast<int>(result.outcome) << "\n";
        for (const auto& h : result.holders)
            out << h.pid << "\t" << h.program << "\t" << h.uid << "\t" << h.userName << "\n";
    }
    fs::rename(std::string(file) + ".tmp", file);
}

// Owns one spawned process: unless wait() has already collected it, the destructor kills and reaps
// it. The first element of argv must be a full path, since posix_spawn does not search PATH.
class Child {
public:
    explicit Child(std::vector<std::string> argv, std::vector<std::string> extraEnv = {}) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> envStrings = std::move(extraEnv);
        // The extra variables come before the inherited ones, so that a lookup that takes the
        // first match finds the test's value if a name occurs twice.
        for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
        std::vector<char*> env;
        // Pointers are taken only once envStrings is complete. Growing the vector later could move
        // the strings and leave the pointers dangling.
        for (auto& e : envStrings) env.push_back(e.data());
        env.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    }
    ~Child() {
        // Once reaped, the pid may be given to another process, so it must not be signalled any
        // more.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    // The raw wait status, or -1 when the child is still running after `limit`.
    int wait(std::chrono::milliseconds limit = bexil::testing::scaled(5000ms)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child runs, so the loop can keep to its
            // deadline. On success the child is reaped and the status can't be fetched a second
            // time.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Returns 0 if the file does not appear in time or holds no number, because port then keeps its
// starting value. Callers assert that the result is not 0 before they use it.
std::uint16_t waitForPortFile(const fs::path& file) {
    testing::eventually([&] { return fs::exists(file); });
    std::ifstream in(file);
    int port = 0;
    in >> port;
    return static_cast<std::uint16_t>(port);
}

fs::path tempFile(const std::string& stem) {
    std::random_device rd;
    return fs::temp_directory_path() / (stem + "-" + std::to_string(rd()) + std::to_string(rd()));
}

TEST(SystemPortReclaimerTest, EndsAnEarlierInstanceOfThisProgram) {
    auto file = tempFile("bexil-port");
    // The child runs the very file this process runs, which is what makes it an earlier instance
    // to the reclaimer. The filter limits it to the one test that holds a port.
    Child holder({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=PortHolderChild.ListensUntilEnded"},
                 {std::string(kHolderFileVariable) + "=" + file.string()});
    ASSERT_GT(holder.pid(), 0);
    auto port = waitForPortFile(file);
    fs::remove(file);
    ASSERT_NE(port, 0);

    auto reclaimer = makePortReclaimer();
    auto reclaimed = reclaimer->reclaim(port);
    EXPECT_EQ(reclaimed.outcome, PortReclaimer::Outcome::reclaimed);
    // The process ended is named, so the user learns which one went.
    ASSERT_EQ(reclaimed.holders.size(), 1u);
    EXPECT_EQ(reclaimed.holders[0].pid, holder.pid());
    EXPECT_EQ(reclaimed.holders[0].program, fs::read_symlink("/proc/self/exe").string());
    int status = holder.wait();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Death by SIGTERM shows that the holder was asked to end and not killed outright. It installs
    // no handler, so the signal itself ends it and WIFSIGNALED is true.
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(reclaimer->reclaim(port).outcome, PortReclaimer::Outcome::free);
}

TEST(SystemPortReclaimerTest, LeavesOtherProgramsAloneAndReportsThePortBusy) {
    auto file = tempFile("bexil-port");
    const std::string script =
        "import socket,time,os\n"
        "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
        "open('" +
        file.string() +
        ".tmp','w').write(str(s.getsockname()[1]))\n"
        "os.rename('" +
        file.string() + ".tmp','" + file.string() +
        "')\n"
        "time.sleep(30)\n";
    Child other({"/usr/bin/python3", "-c", script});
    ASSERT_GT(other.pid(), 0);
    auto port = waitForPortFile(file);
    fs::remove(file);
    ASSERT_NE(port, 0);

    auto busy = makePortReclaimer()->reclaim(port);
    EXPECT_EQ(busy.outcome, PortReclaimer::Outcome::busy);
    // What holds the port is named.
    ASSERT_EQ(busy.holders.size(), 1u);
    EXPECT_EQ(busy.holders[0].pid, other.pid());
    // Only the start of the file name is compared, since /usr/bin/python3 is often a link to a
    // versioned binary: "python3.11" passes as well.
    EXPECT_EQ(fs::path(busy.holders[0].program).filename().string().rfind("python3", 0), 0u) << busy.holders[0].program;
    EXPECT_EQ(busy.holders[0].uid, ::getuid());
    // Here -1 is the good result: 200 ms after the reclaim the program is still running.
    EXPECT_EQ(other.wait(200ms), -1) << "another program was signalled";
}

TEST(SystemPortReclaimerTest, AnOrdinaryUserLearnsWhoseProgramHoldsAPortItCannotLookInto) {
    testing::OrdinaryUser user("bexilport");
    if (!user.ready()) GTEST_SKIP() << "needs root to make a throwaway account";
    // This process, as root, holds the port; the user sees neither it nor its descriptors.
    boost::asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Not inherited: the child must find the socket in another's hands.
    ::fcntl(holder.native_handle(), F_SETFD, FD_CLOEXEC);
    auto file = tempFile("bexil-reclaim");
    auto command = user.prefix();
    command.push_back(fs::read_symlink("/proc/self/exe").string());
    command.push_back("--gtest_filter=ReclaimerChild.WritesWhatHoldsThePort");
    // Both variables are needed, since ReclaimerChild skips itself if either is missing. They
    // reach it through the prefix command, which has to pass its environment on.
    Child child(command, {std::string(kHolderFileVariable) + "=" + file.string(),
                          std::string(kReclaimPortVariable) + "=" + std::to_string(holder.local_endpoint().port())});
    ASSERT_GT(child.pid(), 0);
    int status = child.wait(testing::scaled(20s));
    // A timeout fails here too: for the status -1 WIFEXITED is false, as its low seven bits are
    // not zero.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(file);
    std::string found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(file);
    // The expected holder line reads pid 0, an empty program, uid 0 and the name root. The user
    // can learn whose socket it is, but not which process has it open.
    EXPECT_EQ(found, std::to_string(static_cast<int>(PortReclaimer::Outcome::busy)) + "\n0\t\t0\troot\n");
    EXPECT_TRUE(holder.is_open());
}

// The port is held by the test process itself, whose executable matches too, so the match alone
// must not lead to a signal: that would end the whole test run. The answer has to be busy.
TEST(SystemPortReclaimerTest, OurOwnListenerIsNeverSignalled) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_EQ(makePortReclaimer()->reclaim(acceptor.local_endpoint().port()).outcome, PortReclaimer::Outcome::busy);
}

TEST(SystemPortReclaimerTest, AnUnusedPortIsFree) {
    boost::asio::io_context io;
    std::uint16_t port;
    {
        // Binding to port 0 and closing again at the end of the scope yields a number that was
        // free a moment ago. No connection was ever made on it, so none lingers on the port.
        tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    EXPECT_EQ(makePortReclaimer()->reclaim(port).outcome, PortReclaimer::Outcome::free);
}

}  // namespace
}  // namespace bexil
