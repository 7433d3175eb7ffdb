#include "daemon/terminal/DevServerManager.hpp"

#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/BeastHttpClient.hpp"
#include "platform/linux/FifoPrivateInput.hpp"
#include "platform/linux/LinuxProcessControl.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "support/Eventually.hpp"

namespace bexil::terminal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bexil::testing::runAwaitable;
using bexil::testing::runUntil;
using bexil::testing::TempFolder;

// A dev server on a given loopback port (0: any). With a living "victim"
// PID it fails the way a server whose port is taken does, naming that PID.
// "quiet" never prints its port.
const char* kServer = R"(
import http.server, os, sys
port, victim, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
open('server.pid', 'w').write(str(os.getpid()))
if victim:
    try:
        os.kill(victim, 0); alive = True
    except OSError:
        alive = False
    if alive:
        print('ready on localhost:%d' % port, flush=True)
        print('Error: listen EADDRINUSE: address already in use, held by PID %d' % victim, flush=True)
        sys.exit(1)
class H(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(200); self.send_header('Content-Length', '0'); self.end_headers()
    do_GET = do_HEAD
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', port), H)
if mode == 'quiet':
    print('serving', flush=True)
else:
    print('  Local: http://localhost:%d/' % s.server_address[1], flush=True)
s.serve_forever()
)";

std::uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class DevServerManagerTest : public ::testing::Test {
protected:
    DevServerManagerTest() {
        std::ofstream(workspace / "server.py") << kServer;
        std::ofstream(other / "server.py") << kServer;
    }

    void TearDown() override {
        runAwaitable(io, manager->shutdownAll(), bexil::testing::scaled(30s));
        for (auto& child : extras) child->signal(ProcessSignal::kill);
    }

    TerminalSession::Services shellServices() {
        HostEnvironment host = HostEnvironment::current();
        host.homeDirectory = home.path().string();
        host.variables["HOME"] = home.path().string();
        host.variables["ZDOTDIR"] = home.path().string();
        return TerminalSession::Services{launcher, inputs, host, io.get_executor()};
    }

    std::shared_ptr<DevServerManager> makeManager(DevServerManager::Options options) {
        PortMonitorService::Callbacks callbacks;
        callbacks.sendPacket = [this](WSPacket packet, std::string clientId) -> asio::awaitable<void> {
            std::lock_guard lock(mutex);
            sent.emplace_back(clientId, std::move(packet));
            co_return;
        };
        callbacks.logMessage = [this](std::string text) {
            std::lock_guard lock(mutex);
            logs.push_back(std::move(text));
        };
        callbacks.rewriteSudoCommand = [this](std::string command,
                                              std::string) -> asio::awaitable<std::optional<PreparedCommand>> {
            if (cancelSudo) co_return std::nullopt;
            co_return PreparedCommand{command, std::nullopt};
        };
        DevServerManager::Services services{
            io.get_executor(), registry, scanner, processes, clock, [this](std::string url) { opened.push_back(url); }};
        return DevServerManager::create(services, callbacks, options);
    }

    std::string serverCommand(std::uint16_t port, int victim = 0, const std::string& mode = "normal") {
        return "python3 -u server.py " + std::to_string(port) + " " + std::to_string(victim) + " " + mode;
    }

    // Runs one request to its end and hands back what it answered.
    WSPacket request(asio::awaitable<void> task) {
        std::size_t before = sentCount();
        runAwaitable(io, std::move(task), bexil::testing::scaled(60s));
        std::lock_guard lock(mutex);
        EXPECT_GT(sent.size(), before);
        return sent.back().second;
    }

    std::size_t sentCount() {
        std::lock_guard lock(mutex);
        return sent.size();
    }

    bool logged(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }

    int serverPid(const TempFolder& folder) {
        std::ifstream in(folder / "server.pid");
        int pid = 0;
        in >> pid;
        return pid;
    }

    asio::io_context io;
    TempFolder home{"bexil-dev-home"};
    TempFolder workspace{"bexil-dev-ws"};
    TempFolder other{"bexil-dev-other"};
    TempFolder inputBase{"bexil-dev-inputs"};
    PosixProcessLauncher launcher;
    FifoPrivateInputFactory inputs{inputBase.path().string()};
    SystemClock clock;
    LinuxProcessControl processes;
    BeastHttpClient http{io.get_executor()};
    ListeningPortScanner scanner{launcher, clock, processes, http, ToolPaths{}};
    ShellSessionRegistry registry{io.get_executor(), shellServices()};
    std::mutex mutex;
    std::vector<std::pair<std::string, WSPacket>> sent;
    std::vector<std::string> logs;
    std::vector<std::string> opened;
    std::vector<std::shared_ptr<ChildProcess>> extras;
    bool cancelSudo = false;
    std::shared_ptr<DevServerManager> manager = makeManager({});
};

TEST_F(DevServerManagerTest, StartsAServerOnItsAnnouncedPortReportsItAndStopsItsWholeGroup) {
    const std::string path = workspace.path().string();
    auto port = freePort();
    const std::string url = "http://localhost:" + std::to_string(port) + "/";
    auto ready = request(manager->devServerStart("c1", "R1", path, serverCommand(port), url));
    EXPECT_EQ(ready.id(), "R1");
    EXPECT_EQ(ready.action(), WSAction::devServerStart);
    EXPECT_EQ(ready.value("status"), "ready");
    EXPECT_EQ(ready.value("port"), std::to_string(port));
    EXPECT_EQ(opened, std::vector<std::string>{url});
    EXPECT_TRUE(logged("devServerStart: running '" + serverCommand(port) + "' in " + path));
    EXPECT_TRUE(logged("devServerStart: confirmed running on port " + std::to_string(port)));

    auto entry = runAwaitable(io, manager->entry(path));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, DevServerState::ready(port));
    ASSERT_TRUE(entry->processGroupId);
    int pid = serverPid(workspace);
    EXPECT_EQ(processes.processGroupOf(pid), entry->processGroupId);

    auto status = request(manager->devServerStatus("c1", "S1", path, std::nullopt));
    EXPECT_EQ(status.value("running"), "true");
    EXPECT_EQ(status.value("port"), std::to_string(port));

    auto ports = request(manager->detectPorts("c1", "D1", path));
    EXPECT_EQ(ports.action(), WSAction::proxyDetectPortsResult);
    EXPECT_EQ(ports.value("success"), "true");
    auto list = boost::json::parse(std::string(*ports.value("ports"))).as_array();
    auto mine = std::find_if(list.begin(), list.end(),
                             [&](auto& v) { return v.as_object().at("port") == std::to_string(port).c_str(); });
    ASSERT_NE(mine, list.end());
    EXPECT_EQ(mine->as_object().at("match"), "workspace");
    EXPECT_EQ(mine->as_object().at("pid"), std::to_string(pid).c_str());

    auto again = request(manager->devServerStart("c2", "R2", path, serverCommand(port), url));
    EXPECT_EQ(again.value("status"), "running");
    EXPECT_EQ(again.value("sessionId"), entry->sessionId);
    EXPECT_EQ(sent.back().first, "c2");

    auto stopped = request(manager->devServerStop("c1", "X1", path));
    EXPECT_EQ(stopped.value("status"), "stopped");
    EXPECT_EQ(stopped.value("portFreed"), "true");
    EXPECT_FALSE(isPortOpen(port, "127.0.0.1"));
    EXPECT_TRUE(runUntil(io, [&] { return !processes.exists(pid); }));
    EXPECT_EQ(runAwaitable(io, registry.sessionCount()), 0u);
    EXPECT_EQ(request(manager->devServerStatus("c1", "S2", path, std::nullopt)).value("running"), "false");
}

TEST_F(DevServerManagerTest, RefusesCommandsOutsideTheAllowList) {
    struct Case {
        std::string command, word;
    };
    for (const Case& c : std::vector<Case>{
             {"NPM run dev", "NPM"}, {"sudo npm run dev", "sudo"}, {" npm", ""}, {"bash -c 'rm -rf /'", "bash"}}) {
        auto answer = request(manager->devServerStart("c", "R", workspace.path().string(), c.command, std::nullopt));
        EXPECT_EQ(answer.value("status"), "error") << c.command;
        EXPECT_EQ(answer.value("error"), "Command not allowed: " + c.word) << c.command;
    }
    EXPECT_EQ(DevServerManager::commandWord("/opt/homebrew/bin/npm run dev"), "npm");
    EXPECT_EQ(DevServerManager::commandWord("uvicorn"), "uvicorn");
    EXPECT_EQ(runAwaitable(io, registry.sessionCount()), 0u);
    EXPECT_EQ(runAwaitable(io, manager->entryCount()), 0u);
}

TEST_F(DevServerManagerTest, ACancelledPasswordStartsNoShell) {
    cancelSudo = true;
    auto answer = request(manager->devServerStart("c", "R", workspace.path().string(), "npm run dev", std::nullopt));
    EXPECT_EQ(answer.action(), WSAction::sudoResult);
    EXPECT_EQ(answer.id(), "R");
    EXPECT_EQ(answer.value("status"), "cancelled");
    EXPECT_EQ(runAwaitable(io, registry.sessionCount()), 0u);
}

TEST_F(DevServerManagerTest, ASecondStartWhileTheFirstWaitsAnswersRunningAtOnce) {
    manager = makeManager({.startTimeout = 2s, .sudoStartTimeout = 2s, .maxConflictRetries = 2});
    const std::string path = workspace.path().string();
    auto port = freePort();
    bool firstDone = false;
    asio::co_spawn(io,
                   manager->devServerStart("c1", "R1", path, "python3 -u -c 'import time; time.sleep(30)'",
                                           "http://localhost:" + std::to_string(port) + "/"),
                   [&](std::exception_ptr) { firstDone = true; });
    ASSERT_TRUE(runUntil(io, [&] { return sentCount() == 0 && logs.size() >= 1; }));
    auto entry = runAwaitable(io, manager->entry(path));
    ASSERT_TRUE(entry);
    auto second = request(manager->devServerStart("c2", "R2", path, serverCommand(port), std::nullopt));
    EXPECT_EQ(second.id(), "R2");
    EXPECT_EQ(second.value("status"), "running");
    EXPECT_EQ(second.value("sessionId"), entry->sessionId);
    EXPECT_FALSE(firstDone);
    EXPECT_TRUE(runUntil(
        io, [&] { return firstDone; }, bexil::testing::scaled(20s)));
}

TEST_F(DevServerManagerTest, KillsTheProcessNamedInAConflictAndRetries) {
    ProcessCommand victimCommand;
    victimCommand.executable = "/bin/sleep";
    victimCommand.arguments = {"60"};
    victimCommand.newProcessGroup = true;
    auto victim = launcher.launch(victimCommand, io.get_executor(), {});
    extras.push_back(victim);
    auto port = freePort();
    const std::string path = workspace.path().string();

    auto answer = request(manager->devServerStart("c", "R", path, serverCommand(port, victim->pid()), std::nullopt));
    EXPECT_EQ(answer.value("status"), "ready");
    EXPECT_EQ(answer.value("port"), std::to_string(port));
    EXPECT_TRUE(runUntil(io, [&] { return !victim->isRunning(); }));
    EXPECT_TRUE(
        logged("devServerStart: process died after startup (conflictPID=" + std::to_string(victim->pid()) + ")"));
    EXPECT_TRUE(logged("devServerStart: retrying after killing conflicting process"));
}

TEST_F(DevServerManagerTest, TheConflictRetryIsBounded) {
    manager = makeManager({.startTimeout = 30s, .sudoStartTimeout = 45s, .maxConflictRetries = 0});
    // A PID the platform layer refuses to signal: the conflict never clears.
    auto answer = request(manager->devServerStart("c", "R", workspace.path().string(),
                                                  serverCommand(freePort(), processes.ownPid()), std::nullopt));
    EXPECT_NE(answer.value("status"), "running");
    if (answer.value("status") == "error") {
        EXPECT_EQ(answer.value("error"), "Dev server exited unexpectedly");
    }
    EXPECT_TRUE(processes.exists(processes.ownPid()));
    EXPECT_FALSE(logged("devServerStart: retrying after killing conflicting process"));
}

TEST_F(DevServerManagerTest, AServerThatAnswersOnTheStreamPortIsKeptWithoutAPortLine) {
    const std::string path = workspace.path().string();
    auto port = freePort();
    auto answer = request(manager->devServerStart("c", "R", path, serverCommand(port, 0, "quiet"),
                                                  "http://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_EQ(answer.value("status"), "ready");
    EXPECT_EQ(answer.value("port"), std::to_string(port));
    EXPECT_TRUE(isPortOpen(port, "127.0.0.1"));
    EXPECT_TRUE(processes.exists(serverPid(workspace)));
}

TEST_F(DevServerManagerTest, NothingComingUpEndsUnconfirmedWithTheShellLeftRunning) {
    manager = makeManager({.startTimeout = 1s, .sudoStartTimeout = 1s, .maxConflictRetries = 2});
    const std::string path = workspace.path().string();
    auto answer =
        request(manager->devServerStart("c", "R", path, "python3 -u -c 'import time; time.sleep(30)'", std::nullopt));
    EXPECT_TRUE(logged("devServerStart: timeout, scanning common ports"));
    // A dev server of someone else's on a common port counts as found.
    if (answer.value("status") == "ready") {
        EXPECT_TRUE(commonDevPorts().count(std::stoi(std::string(*answer.value("port")))));
    } else {
        EXPECT_EQ(answer.value("status"), "started_unconfirmed");
    }
    EXPECT_EQ(runAwaitable(io, registry.sessionCount()), 1u);
    EXPECT_EQ(request(manager->devServerStatus("c", "S", path, std::nullopt)).value("running"), "true");
}

TEST_F(DevServerManagerTest, ShutdownEndsEveryServerAndLeavesNoChild) {
    auto portA = freePort(), portB = freePort();
    auto a = request(manager->devServerStart("c", "A", workspace.path().string(), serverCommand(portA), std::nullopt));
    auto b = request(manager->devServerStart("c", "B", other.path().string(), serverCommand(portB), std::nullopt));
    ASSERT_EQ(a.value("status"), "ready");
    ASSERT_EQ(b.value("status"), "ready");
    int pidA = serverPid(workspace), pidB = serverPid(other);

    runAwaitable(io, manager->shutdownAll(), bexil::testing::scaled(30s));
    EXPECT_TRUE(logged("shutdownAll: all dev servers stopped"));
    EXPECT_EQ(runAwaitable(io, manager->entryCount()), 0u);
    EXPECT_EQ(runAwaitable(io, registry.sessionCount()), 0u);
    EXPECT_TRUE(runUntil(io, [&] { return !processes.exists(pidA) && !processes.exists(pidB); }));
    EXPECT_FALSE(isPortOpen(portA, "127.0.0.1"));
    EXPECT_FALSE(isPortOpen(portB, "127.0.0.1"));
}

TEST_F(DevServerManagerTest, AStartPastTheCapIsRefusedNamingItAndStartsNoShell) {
    std::vector<std::unique_ptr<TempFolder>> folders;
    for (std::size_t i = 0; i <= DevServerManager::kMaxDevServers; ++i) {
        folders.push_back(std::make_unique<TempFolder>("bexil-dev-many"));
        std::ofstream(folders.back()->path() / "server.py") << kServer;
    }
    // Each server takes a port of the system's choosing and prints it: a
    // port picked ahead could be taken by another test before it binds.
    for (std::size_t i = 0; i < DevServerManager::kMaxDevServers; ++i) {
        auto answer =
            request(manager->devServerStart("c", "R", folders[i]->path().string(), serverCommand(0), std::nullopt));
        ASSERT_EQ(answer.value("status"), "ready") << i << " " << answer.encode();
    }
    auto refused =
        request(manager->devServerStart("c", "R", folders.back()->path().string(), serverCommand(0), std::nullopt));
    EXPECT_EQ(refused.value("status"), "error");
    EXPECT_EQ(refused.value("error"),
              "Too many dev servers: at most " + std::to_string(DevServerManager::kMaxDevServers) + " run at once");
    EXPECT_EQ(runAwaitable(io, registry.sessionCount()), DevServerManager::kMaxDevServers);
}

// Starts sent all at once meet the cap together: no more than the cap run.
TEST_F(DevServerManagerTest, StartsSentAtOnceStopAtTheCap) {
    constexpr std::size_t kAsked = DevServerManager::kMaxDevServers + 8;
    std::vector<std::unique_ptr<TempFolder>> folders;
    for (std::size_t i = 0; i < kAsked; ++i) {
        folders.push_back(std::make_unique<TempFolder>("bexil-dev-burst"));
        std::ofstream(folders.back()->path() / "server.py") << kServer;
    }
    for (std::size_t i = 0; i < kAsked; ++i)
        asio::co_spawn(io,
                       manager->devServerStart("c" + std::to_string(i), "R", folders[i]->path().string(),
                                               serverCommand(0), std::nullopt),
                       asio::detached);
    // Every start answers once, with its outcome.
    auto outcomes = [&] {
        std::lock_guard lock(mutex);
        std::map<std::string, std::string> byClient;
        for (auto& [client, packet] : sent)
            if (packet.action() == WSAction::devServerStart)
                byClient[client] = std::string(packet.value("status").value_or(""));
        return byClient;
    };
    ASSERT_TRUE(runUntil(
        io, [&] { return outcomes().size() == kAsked; }, bexil::testing::scaled(120s)))
        << outcomes().size();
    std::size_t refused = 0;
    for (auto& [client, status] : outcomes()) refused += status == "error";
    EXPECT_EQ(refused, kAsked - DevServerManager::kMaxDevServers);
    EXPECT_EQ(runAwaitable(io, registry.sessionCount()), DevServerManager::kMaxDevServers);
}

TEST_F(DevServerManagerTest, OutputForAPathWithoutAnEntryIsIgnoredAndStopOfItFreesNothing) {
    runAwaitable(io, manager->handleOutput("Local: localhost:5173", "/nowhere", "ABCDEFGH-1"));
    EXPECT_TRUE(logs.empty());
    auto stopped = request(manager->devServerStop("c", "X", "/nowhere"));
    EXPECT_EQ(stopped.value("portFreed"), "true");
    EXPECT_TRUE(logs.empty());
}

}  // namespace
}  // namespace bexil::terminal
