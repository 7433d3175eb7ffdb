/*
 * Checks the listening-socket table against real listeners and against what ss and lsof report
 * about them. The fixture launches Python children that open ports chosen by the kernel and print
 * them; start() returns once those ports are known, so a scan made afterwards must find them. The
 * expected pid, port and folder come from the launched child itself, and the system tools serve as
 * a second opinion. Further cases cover a table that cannot be read and a scan made by a user
 * without root's rights.
 */
#include "platform/linux/ProcListeningSocketTable.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/HostEnvironment.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/OrdinaryUser.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using bexil::testing::runUntil;
using bexil::testing::TempFolder;

// Listens as asked and prints its ports on one line: "4" 127.0.0.1, "6" ::1,
// "dual" one port on 0.0.0.0 and on [::] (two sockets).
const char* kListener = R"(
import socket, sys, time
keep, ports = [], []
def listen(family, host, port=0):
    s = socket.socket(family)
    if family == socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((host, port)); s.listen(); keep.append(s)
    return s.getsockname()[1]
for spec in sys.argv[1:]:
    if spec == '4': ports.append(listen(socket.AF_INET, '127.0.0.1'))
    elif spec == '6': ports.append(listen(socket.AF_INET6, '::1'))
    else:
        p = listen(socket.AF_INET, '0.0.0.0'); listen(socket.AF_INET6, '::', p); ports.append(p)
print(' '.join(map(str, ports)), flush=True)
time.sleep(120)
)";

// Returns the command's standard output. The exit status is dropped and a failed popen gives an
// empty string, so a tool that cannot run shows up as missing text in the caller's expectations.
std::string runText(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Port to the (command, pid) holders `ss -ltnpH` reports.
std::map<std::int64_t, std::set<std::pair<std::string, std::int64_t>>> ssHolders(const std::string& prefix = "") {
    std::map<std::int64_t, std::set<std::pair<std::string, std::int64_t>>> holders;
    std::istringstream lines(runText(prefix + "ss -ltnpH"));
    // Anchored at the end so that only the port is taken, also from IPv6 addresses full of colons:
    // "[::1]:8080" gives 8080.
    static const std::regex address(R"(:(\d+)$)");
    // Matches each holder in the last column: users:(("python3",pid=42,fd=3)) gives the pair
    // python3 and 42. The xx delimiter is needed because the pattern itself contains a closing
    // parenthesis followed by a quote, which would end a plain raw string.
    static const std::regex user(R"xx(\("([^"]*)",pid=(\d+),fd=\d+\))xx");
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string state, receive, send, local;
        fields >> state >> receive >> send >> local;
        std::smatch port;
        if (!std::regex_search(local, port, address)) continue;
        // The entry is made even when the line names no process, so a port whose holder is hidden
        // maps to an empty set. Being a set, it also merges two sockets of one process on the same
        // port into one holder.
        auto& set = holders[std::stoll(port[1])];
        for (std::sregex_iterator it(line.begin(), line.end(), user), end; it != end; ++it)
            set.emplace((*it)[1], std::stoll((*it)[2]));
    }
    return holders;
}

// One running child with the ports it printed, in the order of its specs, and the folder it was
// started in.
struct Listener {
    std::shared_ptr<ChildProcess> child;
    std::vector<std::int64_t> ports;
    std::string folder;
};

class ProcListeningSocketTableTest : public ::testing::Test {
protected:
    // Starts one listener process and waits until it has printed its ports. A prefix is a command
    // that runs another: its first word becomes the executable, its other words come next, and
    // then the Python path and the script's arguments follow. Without a prefix Python is launched
    // directly.
    Listener start(std::vector<std::string> specs, const fs::path& folder, std::vector<std::string> prefix = {}) {
        // Shared with the output handler, which may still be called after start() has returned.
        auto out = std::make_shared<std::string>();
        ProcessCommand command;
        command.executable = prefix.empty() ? "/usr/bin/python3" : prefix.front();
        for (std::size_t i = 1; i < prefix.size(); ++i) command.arguments.push_back(prefix[i]);
        if (!prefix.empty()) command.arguments.push_back("/usr/bin/python3");
        command.arguments.insert(command.arguments.end(), {"-u", "-c", kListener});
        command.arguments.insert(command.arguments.end(), specs.begin(), specs.end());
        command.environment = HostEnvironment::current().variables;
        command.workingDirectory = folder.string();
        command.stdinMode = StdioMode::null;
        ProcessHandlers handlers;
        handlers.onStdout = [out](std::string_view chunk, SendReceipt) { out->append(chunk); };
        Listener listener;
        listener.child = launcher.launch(command, io.get_executor(), std::move(handlers));
        children.push_back(listener.child);
        // Output can arrive in pieces, so the wait is for the newline and not for the first chunk.
        // The script prints only after every socket is listening, so from here on the ports can be
        // scanned.
        EXPECT_TRUE(runUntil(io, [&] { return out->find('\n') != std::string::npos; }));
        std::istringstream ports(*out);
        for (std::int64_t port = 0; ports >> port;) listener.ports.push_back(port);
        listener.folder = folder.string();
        return listener;
    }

    void TearDown() override {
        // The children would otherwise sleep on for up to two minutes and keep their ports.
        for (auto& child : children) child->signal(ProcessSignal::kill);
    }

    // Declared first and so destroyed last: the children were launched on this context's executor
    // and go before it.
    boost::asio::io_context io;
    PosixProcessLauncher launcher;
    std::vector<std::shared_ptr<ChildProcess>> children;
};

TEST_F(ProcListeningSocketTableTest, GivesTheSameHoldersAsSsForATableOfListeners) {
    TempFolder a("bexil-ls-a"), b("bexil-ls-b"), c("bexil-ls-c");
    // Six ports in all: two from the first process, one from the second and three from the third.
    // The second is told apart by its position further down, so keep it at index 1.
    std::vector<Listener> listeners = {
        start({"4", "6"}, a.path()),       // one of each family
        start({"dual"}, b.path()),         // one port, two sockets
        start({"4", "4", "6"}, c.path()),  // several per process
    };
    auto table = ProcListeningSocketTable().listeningTcpSockets();
    ASSERT_TRUE(table);
    auto ss = ssHolders();

    // Holder by holder, in PID order.
    EXPECT_TRUE(std::is_sorted(table->begin(), table->end(), [](auto& x, auto& y) { return x.pid < y.pid; }));
    for (const auto& listener : listeners) {
        for (auto port : listener.ports) {
            SCOPED_TRACE("port " + std::to_string(port));
            // Counts rows rather than holders. The dual listener has one port but an IPv4 and an
            // IPv6 socket, so the table must hold two rows for it, while ss's set of holders still
            // has a single entry.
            auto mine = std::count_if(table->begin(), table->end(), [&](auto& s) { return s.port == port; });
            auto found = std::find_if(table->begin(), table->end(), [&](auto& s) { return s.port == port; });
            ASSERT_NE(found, table->end());
            EXPECT_EQ(found->pid, listener.child->pid());
            EXPECT_EQ(found->command, "python3");
            EXPECT_EQ(found->workingDirectory, listener.folder);
            EXPECT_EQ(ss[port], (std::set<std::pair<std::string, std::int64_t>>{{"python3", found->pid}}));
            // The dual listener's two sockets both show, as in ss.
            EXPECT_EQ(mine, &listener == &listeners[1] ? 2 : 1);
        }
    }
}

// The constructor argument replaces the folder the tables are read from. An empty folder and one
// that does not exist both have to give nullopt, which a caller can tell from a table that was
// read and has no listeners.
TEST_F(ProcListeningSocketTableTest, TablesThatCannotBeReadGiveNothing) {
    TempFolder empty("bexil-ls-proc");
    EXPECT_EQ(ProcListeningSocketTable(empty.path()).listeningTcpSockets(), std::nullopt);
    EXPECT_EQ(ProcListeningSocketTable(empty.path() / "missing").listeningTcpSockets(), std::nullopt);
}

// Runs two listeners, one as the throwaway user and one as root, and scans as that user with both
// the probe and lsof. The user's own listener must show up in both outputs, which also proves that
// the missing one is not just the result of an empty scan.
TEST_F(ProcListeningSocketTableTest, AnOrdinaryUserSeesItsOwnListenersAsLsofDoes) {
    testing::OrdinaryUser user("bexilscan");
    if (!user.ready()) GTEST_SKIP() << "needs root to make a throwaway account";
    // The assertions below compare child->pid() with the pid the tools report, so the prefix
    // command has to replace itself with Python and not start it as a further process.
    auto own = start({"4"}, "/tmp", user.prefix());
    auto others = start({"4"}, "/tmp");
    auto probe = runText(user.shellPrefix() + BEXIL_PORT_SCAN_PROBE);
    auto lsof = runText(user.shellPrefix() + "/usr/bin/lsof -iTCP -sTCP:LISTEN -P -n -F pn");
    auto listed = [](const std::string& text, std::int64_t port, std::int64_t pid, bool lsofFormat) {
        if (lsofFormat)
            return text.find("p" + std::to_string(pid) + "\n") != std::string::npos &&
                   text.find(":" + std::to_string(port) + "\n") != std::string::npos;
        return text.find(std::to_string(port) + "\t" + std::to_string(pid) + "\t") != std::string::npos;
    };
    EXPECT_TRUE(listed(lsof, own.ports[0], own.child->pid(), true)) << lsof;
    EXPECT_TRUE(listed(probe, own.ports[0], own.child->pid(), false)) << probe;
    // Another user's descriptors are closed to both.
    EXPECT_FALSE(listed(lsof, others.ports[0], others.child->pid(), true)) << lsof;
    // Stricter than the lsof check: it searches for the port followed by a tab, whatever the pid,
    // so even a row without a known holder would fail.
    EXPECT_EQ(probe.find(std::to_string(others.ports[0]) + "\t"), std::string::npos) << probe;
}

}  // namespace
}  // namespace bexil
