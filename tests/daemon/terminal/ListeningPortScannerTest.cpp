#include "daemon/terminal/ListeningPortScanner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/BeastHttpClient.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/linux/LinuxProcessControl.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"

namespace bexil::terminal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bexil::testing::runAwaitable;
using bexil::testing::runUntil;
using bexil::testing::TempFolder;

// A python3 server on an ephemeral loopback port; prints the port first.
const char* kServer = R"(
import http.server, signal, sys, os
if sys.argv[1] == 'stubborn': signal.signal(signal.SIGTERM, signal.SIG_IGN)
class H(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers()
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

class ListeningPortScannerTest : public ::testing::Test {
protected:
    struct Server {
        std::shared_ptr<ChildProcess> child;
        std::uint16_t port = 0;
    };

    Server startServer(const std::string& mode = "normal") {
        auto out = std::make_shared<std::string>();
        ProcessCommand command;
        command.executable = "/usr/bin/python3";
        command.arguments = {"-u", "-c", kServer, mode};
        command.environment = HostEnvironment::current().variables;
        command.workingDirectory = workspace.path().string();
        command.stdinMode = StdioMode::null;
        ProcessHandlers handlers;
        handlers.onStdout = [out](std::string_view chunk, SendReceipt) { out->append(chunk); };
        Server server;
        server.child = launcher.launch(command, io.get_executor(), std::move(handlers));
        EXPECT_TRUE(runUntil(io, [&] { return out->find('\n') != std::string::npos; }));
        server.port = static_cast<std::uint16_t>(std::stoi(*out));
        servers.push_back(server.child);
        return server;
    }

    void TearDown() override {
        for (auto& child : servers) child->signal(ProcessSignal::kill);
    }

    asio::io_context io;
    SystemClock clock;
    PosixProcessLauncher launcher;
    LinuxProcessControl processes;
    BeastHttpClient http{io.get_executor()};
    ListeningPortScanner scanner{launcher, clock, processes, http, ToolPaths{}};
    TempFolder workspace{"bexil-ws"};
    std::vector<std::shared_ptr<ChildProcess>> servers;
};

TEST_F(ListeningPortScannerTest, ParsesListenersOncePerPortInRange) {
    const std::string output =
        "p100\ncnode\nn*:8080\nn[::1]:8080\np200\ncvite\nn127.0.0.1:3000\nn*:80\nn*:65535\n"
        "pxyz\ncpython3\nn[::]:5173\nf12\n";
    auto listeners = ListeningPortScanner::parseListeners(output);
    ASSERT_EQ(listeners.size(), 3u);
    EXPECT_EQ(listeners[0], (ScannedPort{8080, 100, "node", std::nullopt}));
    EXPECT_EQ(listeners[1], (ScannedPort{3000, 200, "vite", std::nullopt}));
    EXPECT_EQ(listeners[2], (ScannedPort{5173, 0, "python3", std::nullopt}));

    auto folders = ListeningPortScanner::parseWorkingDirectories("p100\nfcwd\nn/w/app\np200\nn/\np300\nn\n");
    EXPECT_EQ(folders, (std::map<std::int64_t, std::string>{{100, "/w/app"}}));
}

TEST_F(ListeningPortScannerTest, FiltersByWorkspaceThenFallsBackToCommonPorts) {
    std::vector<ScannedPort> ports = {
        {3000, 1, "node", "/w/app2"}, {3001, 2, "mongod", "/w"},   {4000, 3, "nginx", "/w/app"},
        {9000, 4, "node", "/other"},  {5173, 5, "vite", "/other"},
    };
    auto kept = ListeningPortScanner::filterPortsForWorkspace("/w/app", ports);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].port, 3000);
    EXPECT_EQ(kept[1].port, 3001);

    auto fallback = ListeningPortScanner::filterPortsForWorkspace("/elsewhere", ports);
    ASSERT_EQ(fallback.size(), 3u);  // dev processes on the common ports only
    EXPECT_EQ(fallback[0].port, 3000);
    EXPECT_EQ(fallback[2].port, 5173);
}

TEST_F(ListeningPortScannerTest, ScansARealListenerWithItsWorkingDirectory) {
    auto server = startServer();
    auto ports = runAwaitable(io, scanner.scanAllListeningPorts());
    auto it = std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return p.port == server.port; });
    ASSERT_NE(it, ports.end());
    EXPECT_EQ(it->pid, server.child->pid());
    EXPECT_NE(it->processName.find("python"), std::string::npos);
    EXPECT_EQ(it->workingDirectory, workspace.path().string());
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), [](auto& a, auto& b) { return a.port < b.port; }));
}

TEST_F(ListeningPortScannerTest, ConnectTestsSeeTheListener) {
    auto server = startServer();
    EXPECT_TRUE(isPortOpen(server.port, "127.0.0.1"));
    EXPECT_FALSE(runAwaitable(io, scanner.waitForPortFree(server.port, 0)));
    EXPECT_FALSE(runAwaitable(io, scanner.waitForPortFree(server.port, 0.3)));
}

TEST_F(ListeningPortScannerTest, HttpProbeAnswersForAServerAndNotForAClosedPort) {
    auto server = startServer();
    EXPECT_TRUE(runAwaitable(io, scanner.probeHttp(server.port, "127.0.0.1")));
    server.child->signal(ProcessSignal::kill);
    ASSERT_TRUE(runAwaitable(io, scanner.waitForPortFree(server.port, 5)));
    EXPECT_FALSE(runAwaitable(io, scanner.probeHttp(server.port, "127.0.0.1")));
}

TEST_F(ListeningPortScannerTest, KillingAGroupEscalatesToSigkillAndFreesThePort) {
    auto server = startServer("stubborn");
    runAwaitable(io, scanner.killProcessGroup(server.child->pid(), 0.3));
    EXPECT_TRUE(runUntil(io, [&] { return !server.child->isRunning(); }));
    EXPECT_EQ(server.child->exitStatus()->signal, 9);
    EXPECT_TRUE(runAwaitable(io, scanner.waitForPortFree(server.port, 5)));
    EXPECT_FALSE(isPortOpen(server.port, "127.0.0.1"));
}

TEST_F(ListeningPortScannerTest, NeverSignalsProtectedTargets) {
    EXPECT_EQ(processes.signalProcess(1, ProcessSignal::terminate), EPERM);
    EXPECT_EQ(processes.signalProcess(processes.ownPid(), ProcessSignal::terminate), EPERM);
    EXPECT_EQ(processes.signalProcessGroup(processes.ownProcessGroup(), ProcessSignal::terminate), EPERM);
    auto missing = runAwaitable(io, scanner.runProcess("/nonexistent/tool", {}));
    EXPECT_EQ(missing.status, -1);
    EXPECT_EQ(missing.output, "");
}

}  // namespace
}  // namespace bexil::terminal
