#include "daemon/terminal/DevToolsService.hpp"

#include <unistd.h>

#include <csignal>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/HostEnvironment.hpp"
#include "platform/linux/LinuxProcessControl.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "platform/linux/ProcHostStatistics.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "support/Eventually.hpp"

namespace bexil::terminal {
namespace {

namespace asio = boost::asio;
using bexil::testing::runAwaitable;
using bexil::testing::runUntil;
using bexil::testing::TempFolder;

class DevToolsServiceTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& child : children) child->signal(ProcessSignal::kill);
    }

    std::shared_ptr<ChildProcess> start(std::vector<std::string> arguments, std::string folder = {}) {
        ProcessCommand command;
        command.executable = "/usr/bin/python3";
        command.arguments = std::move(arguments);
        command.environment = HostEnvironment::current().variables;
        command.workingDirectory = std::move(folder);
        command.stdinMode = StdioMode::null;
        auto child = launcher.launch(command, io.get_executor(), {});
        children.push_back(child);
        return child;
    }

    template <class T>
    T run(asio::awaitable<std::optional<T>> task) {
        auto result = runAwaitable(io, std::move(task), bexil::testing::scaled(std::chrono::seconds(30)));
        EXPECT_TRUE(result);
        return *result;
    }

    static bool listsPid(const WSPacket& reply, const char* key, int pid) {
        auto list = boost::json::parse(std::string(*reply.value(key))).as_array();
        return std::any_of(list.begin(), list.end(),
                           [&](auto& v) { return v.as_object().at("pid") == std::to_string(pid).c_str(); });
    }

    asio::io_context io;
    PosixProcessLauncher launcher;
    LinuxProcessControl processes;
    ProcHostStatistics host;
    SystemClock clock;
    DevToolsService service{{launcher, processes, host, clock, ToolPaths{}, "/home/nobody"}};
    std::vector<std::shared_ptr<ChildProcess>> children;
};

TEST_F(DevToolsServiceTest, ProcessListHoldsTheDaemonAndFiltersByWorkspace) {
    auto all = run(service.processList(WSPacket(WSAction::processList, std::nullopt, "R")));
    EXPECT_EQ(all.id(), "R");
    EXPECT_TRUE(listsPid(all, "processes", ::getpid()));

    TempFolder workspace{"bexil-devtools-ws"};
    auto worker = start({"-c", "import time; time.sleep(30)"}, workspace.path().string());
    ASSERT_TRUE(runUntil(io, [&] {
        return runAwaitable(io, service.pidsForWorkspace(workspace.path().string()))
            .count(std::to_string(worker->pid()));
    }));
    auto mine = run(
        service.processList(WSPacket(WSAction::processList, WSPacket::Payload{{"path", workspace.path().string()}})));
    EXPECT_TRUE(listsPid(mine, "processes", worker->pid()));
    EXPECT_FALSE(listsPid(mine, "processes", ::getpid()));
}

TEST_F(DevToolsServiceTest, PortsListShowsAListenerWithItsPid) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = std::to_string(acceptor.local_endpoint().port());
    auto reply = run(service.portsList(WSPacket(WSAction::portsList)));
    auto list = boost::json::parse(std::string(*reply.value("ports"))).as_array();
    auto found =
        std::find_if(list.begin(), list.end(), [&](auto& v) { return v.as_object().at("port") == port.c_str(); });
    ASSERT_NE(found, list.end());
    EXPECT_EQ(found->as_object().at("pid"), std::to_string(::getpid()).c_str());
    EXPECT_EQ(found->as_object().at("state"), "LISTEN");

    DevToolsService broken{{launcher, processes, host, clock, ToolPaths{.lsof = "/nonexistent/lsof"}, "/"}};
    EXPECT_TRUE(run(broken.portsList(WSPacket(WSAction::portsList))).value("error"));
}

TEST_F(DevToolsServiceTest, ResourcesMatchTheMachine) {
    auto reply = runAwaitable(io, [&]() -> asio::awaitable<std::optional<WSPacket>> {
        auto op = service.systemResources(WSPacket(WSAction::systemResources));
        co_return co_await std::move(op);
    }());
    EXPECT_EQ(reply->value("cpu_percent"), "0");
    EXPECT_EQ(reply->value("memory_total_bytes"), std::to_string(host.physicalMemoryBytes()));
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    meminfo >> key >> kib;
    EXPECT_EQ(key, "MemTotal:");
    EXPECT_EQ(host.physicalMemoryBytes(), kib * 1024);
    EXPECT_NE(reply->value("disk_total_bytes"), "0");
}

TEST_F(DevToolsServiceTest, KillEndsAStubbornProcessAndRefusesTheDaemon) {
    auto stubborn = start({"-c",
                           "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print(1, flush=True); "
                           "time.sleep(60)"});
    // Wait for the handler to be in place.
    ASSERT_TRUE(runUntil(io, [&] {
        std::ifstream status("/proc/" + std::to_string(stubborn->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigIgn:", 0) == 0)
                return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) == 1;
        return false;
    }));
    auto kill = [&](std::string pid) {
        return runAwaitable(io, [&]() -> asio::awaitable<std::optional<WSPacket>> {
            auto op = service.processKill(WSPacket(WSAction::processKill, WSPacket::Payload{{"pid", pid}}));
            co_return co_await std::move(op);
        }());
    };
    auto done = kill(std::to_string(stubborn->pid()));
    EXPECT_EQ(done->value("success"), "true");
    EXPECT_TRUE(runUntil(io, [&] { return !stubborn->isRunning(); }));
    EXPECT_EQ(stubborn->exitStatus()->signal, 9);

    EXPECT_EQ(kill(std::to_string(::getpid()))->value("error"), "Cannot kill Bexil daemon");
    EXPECT_EQ(kill("1")->value("error"), "Invalid or protected PID");
}

}  // namespace
}  // namespace bexil::terminal
