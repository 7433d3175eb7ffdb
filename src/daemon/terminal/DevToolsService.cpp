#include "daemon/terminal/DevToolsService.hpp"

#include "daemon/core/ChildRunner.hpp"
#include "daemon/sessions/Utf8StreamDecoder.hpp"
#include "platform/HostEnvironment.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

ProcessCommand toolCommand(std::string executable, std::vector<std::string> arguments) {
    ProcessCommand command;
    command.executable = std::move(executable);
    command.arguments = std::move(arguments);
    command.environment = HostEnvironment::current().variables;
    command.stdinMode = StdioMode::null;
    command.stderrMode = StdioMode::null;
    return command;
}

}  // namespace

DevToolsService::DevToolsService(Services services) : services_(std::move(services)) {}

asio::awaitable<WSPacket> DevToolsService::systemResources(WSPacket request) {
    SystemReadings readings;
    readings.cpu = services_.host.cpuTicks();
    readings.memoryUsedBytes = services_.host.memoryUsedBytes();
    readings.physicalMemoryBytes = services_.host.physicalMemoryBytes();
    readings.rootDisk = services_.host.diskSpace("/");
    co_return systemResourcesReply(request, readings, previousCPUTicks_);
}

asio::awaitable<ToolOutput> DevToolsService::run(std::string executable, std::vector<std::string> arguments) {
    ToolOutput result;
    try {
        auto op = runChild(services_.launcher, toolCommand(std::move(executable), std::move(arguments)));
        auto done = co_await std::move(op);
        result.output = std::move(done.output);
    } catch (const LaunchError& e) {
        result.launchError = e.what();
    }
    co_return result;
}

asio::awaitable<std::set<std::string>> DevToolsService::pidsForWorkspace(std::string path) {
    std::string normalised = normalisedWorkspacePath(path, services_.homeDirectory);
    ChildRunOptions options;
    // A hanging lsof is ended; what it printed until then still counts.
    options.clock = &services_.clock;
    options.deadline = std::chrono::seconds(5);
    ChildRunResult done;
    try {
        auto op = runChild(services_.launcher, toolCommand(services_.tools.lsof, {"-a", "-d", "cwd", "-Fnp"}),
                           std::move(options));
        done = co_await std::move(op);
    } catch (const LaunchError&) {
        co_return std::set<std::string>{};
    }
    if (!isValidUtf8(done.output)) co_return std::set<std::string>{};
    co_return workspacePidsFromLsof(done.output, normalised);
}

asio::awaitable<std::optional<std::set<std::string>>> DevToolsService::filterFor(const WSPacket& request) {
    auto path = request.value("path");
    if (!path) co_return std::nullopt;
    auto op = pidsForWorkspace(std::string(*path));
    co_return co_await std::move(op);
}

asio::awaitable<std::optional<WSPacket>> DevToolsService::processList(WSPacket request) {
    auto filter = filterFor(request);
    auto pids = co_await std::move(filter);
    auto ps = run(services_.ps, {"aux"});
    auto output = co_await std::move(ps);
    co_return processListReply(request, output, pids);
}

asio::awaitable<std::optional<WSPacket>> DevToolsService::portsList(WSPacket request) {
    auto filter = filterFor(request);
    auto pids = co_await std::move(filter);
    auto lsof = run(services_.tools.lsof, {"-iTCP", "-P", "-n"});
    auto output = co_await std::move(lsof);
    co_return portsListReply(request, output, pids);
}

asio::awaitable<WSPacket> DevToolsService::processKill(WSPacket request) {
    auto target = processKillTarget(request, services_.processes.ownPid());
    if (auto* refused = std::get_if<WSPacket>(&target)) co_return *refused;
    int pid = std::get<std::int32_t>(target);
    int error = services_.processes.signalProcess(pid, ProcessSignal::terminate);
    if (error != 0) co_return processKillReply(request, error);
    try {
        auto wait = sleepFor(services_.clock, std::chrono::seconds(3));
        co_await std::move(wait);
    } catch (const boost::system::system_error&) {
        // A cancelled wait goes straight on to the check.
    }
    if (services_.processes.exists(pid)) services_.processes.signalProcess(pid, ProcessSignal::kill);
    co_return processKillReply(request, 0);
}

}  // namespace bexil::terminal
