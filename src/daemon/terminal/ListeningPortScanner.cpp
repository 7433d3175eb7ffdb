#include "daemon/terminal/ListeningPortScanner.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <boost/url/parse.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "daemon/sessions/Utf8StreamDecoder.hpp"
#include "platform/HostEnvironment.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

template <class Fn>
void forEachLine(const std::string& text, Fn fn) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        fn(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

Clock::Duration seconds(double s) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

}  // namespace

const std::set<std::string>& devProcessNames() {
    static const std::set<std::string> names = {
        "node", "next-server", "next-router-worker", "vite", "bun",   "deno", "python", "python3", "ruby",
        "php",  "uvicorn",     "gunicorn",           "puma", "cargo", "go",   "java",   "gradle",  "dotnet",
        "mix",  "beam.smp"};
    return names;
}

const std::set<std::int64_t>& commonDevPorts() {
    static const std::set<std::int64_t> ports = {3000, 3001, 3002, 4000, 4200, 5000, 5173, 5174, 8000, 8080, 8888};
    return ports;
}

bool isDevProcessName(const std::string& processName) {
    std::string name = lower(processName);
    for (const auto& dev : devProcessNames())
        if (name.find(dev) != std::string::npos) return true;
    return false;
}

ListeningPortScanner::ListeningPortScanner(ProcessLauncher& launcher, Clock& clock, ProcessControl& processes,
                                           HttpClient& http, ToolPaths tools, const ListeningSocketTable* sockets,
                                           asio::any_io_executor blocking)
    : launcher_(launcher),
      clock_(clock),
      processes_(processes),
      http_(http),
      tools_(std::move(tools)),
      sockets_(sockets),
      blocking_(std::move(blocking)) {}

std::vector<ScannedPort> ListeningPortScanner::parseListeners(const std::string& lsofOutput) {
    std::vector<ScannedPort> listeners;
    std::set<std::int64_t> seen;
    std::int64_t pid = 0;
    std::string command;
    forEachLine(lsofOutput, [&](std::string_view line) {
        if (line.empty()) return;
        std::string_view value = line.substr(1);
        switch (line[0]) {
        case 'p': pid = parseInteger(value).value_or(0); break;
        case 'c': command = std::string(value); break;
        case 'n': {
            auto colon = value.rfind(':');
            if (colon == std::string_view::npos) break;
            auto port = parseInteger(value.substr(colon + 1));
            if (!port || *port < 1024 || *port > 65534) break;
            if (seen.insert(*port).second) listeners.push_back(ScannedPort{*port, pid, command, std::nullopt});
            break;
        }
        default: break;
        }
    });
    return listeners;
}

std::map<std::int64_t, std::string> ListeningPortScanner::parseWorkingDirectories(const std::string& lsofOutput) {
    std::map<std::int64_t, std::string> folders;
    std::int64_t pid = 0;
    forEachLine(lsofOutput, [&](std::string_view line) {
        if (line.empty()) return;
        std::string_view value = line.substr(1);
        if (line[0] == 'p') pid = parseInteger(value).value_or(0);
        if (line[0] == 'n' && !value.empty() && value != "/") folders[pid] = std::string(value);
    });
    return folders;
}

std::vector<ScannedPort> ListeningPortScanner::fromSocketTable(const std::vector<ListeningSocket>& sockets) {
    std::vector<ScannedPort> listeners;
    std::set<std::int64_t> seen;
    for (const auto& s : sockets) {
        if (s.port < 1024 || s.port > 65534 || !seen.insert(s.port).second) continue;
        listeners.push_back(ScannedPort{s.port, s.pid, s.command, s.workingDirectory});
    }
    std::stable_sort(listeners.begin(), listeners.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    return listeners;
}

asio::awaitable<std::vector<ScannedPort>> ListeningPortScanner::scanAllListeningPorts() {
    if (sockets_) {
        std::optional<std::vector<ListeningSocket>> table;
        if (blocking_) {
            auto read = runOn(blocking_, [sockets = sockets_] { return sockets->listeningTcpSockets(); });
            table = co_await std::move(read);
        } else {
            table = sockets_->listeningTcpSockets();
        }
        if (table) co_return fromSocketTable(*table);
    }
    auto scan = scanWithLsof();
    co_return co_await std::move(scan);
}

asio::awaitable<std::vector<ScannedPort>> ListeningPortScanner::scanWithLsof() {
    auto first = runProcess(tools_.lsof, {"-iTCP", "-sTCP:LISTEN", "-P", "-n", "-F", "pcn"});
    ProcessRunResult listening = co_await std::move(first);
    if (listening.status != 0) co_return std::vector<ScannedPort>{};
    auto listeners = parseListeners(listening.output);
    if (listeners.empty()) co_return listeners;

    std::set<std::int64_t> pids;
    for (const auto& l : listeners) pids.insert(l.pid);
    std::string joined;
    for (auto pid : pids) joined += (joined.empty() ? "" : ",") + std::to_string(pid);
    // "-a": lsof joins its selections with "or" otherwise, and every socket of
    // the listeners would pass for a working directory. "-b" keeps lsof from
    // stat'ing every mount point in a helper child, which first closes every
    // descriptor up to the soft limit (the daemon lifts it to the hard one):
    // that costs more than the lookup itself and can hang on a dead network
    // mount. A directory lsof cannot read is then left out instead of being
    // reported as its error text. "-w": the warnings "-b" brings.
    auto second = runProcess(tools_.lsof, {"-b", "-w", "-a", "-d", "cwd", "-F", "pn", "-p", joined});
    ProcessRunResult folders = co_await std::move(second);
    auto byPid = parseWorkingDirectories(folders.output);
    for (auto& l : listeners) {
        auto it = byPid.find(l.pid);
        if (it != byPid.end()) l.workingDirectory = it->second;
    }
    std::stable_sort(listeners.begin(), listeners.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    co_return listeners;
}

std::vector<ScannedPort> ListeningPortScanner::filterPortsForWorkspace(const std::string& workspacePath,
                                                                       const std::vector<ScannedPort>& ports) {
    std::vector<ScannedPort> inWorkspace;
    for (const auto& p : ports) {
        if (!p.workingDirectory || !isDevProcessName(p.processName)) continue;
        const std::string& w = *p.workingDirectory;
        if (w.compare(0, workspacePath.size(), workspacePath) == 0 || workspacePath.compare(0, w.size(), w) == 0)
            inWorkspace.push_back(p);
    }
    if (!inWorkspace.empty()) return inWorkspace;
    std::vector<ScannedPort> common;
    for (const auto& p : ports)
        if (commonDevPorts().count(p.port) && isDevProcessName(p.processName)) common.push_back(p);
    return common;
}

asio::awaitable<bool> ListeningPortScanner::probeOnce(std::string url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return false;
    HttpRequest request;
    request.method = "HEAD";
    request.url = *parsed;
    request.timeout = std::chrono::seconds(2);
    try {
        auto sent = http_.send(std::move(request));
        HttpResponse response = co_await std::move(sent);
        co_return response.status >= 200 && response.status <= 599;
    } catch (const std::exception&) {
        co_return false;
    }
}

asio::awaitable<bool> ListeningPortScanner::probeHttp(std::uint16_t port, std::string host) {
    auto first = probeOnce("http://" + host + ":" + std::to_string(port) + "/");
    if (co_await std::move(first)) co_return true;
    if (host != "127.0.0.1") co_return false;
    auto second = probeOnce("http://[::1]:" + std::to_string(port) + "/");
    co_return co_await std::move(second);
}

asio::awaitable<void> ListeningPortScanner::sleep(double s) {
    try {
        auto wait = sleepFor(clock_, seconds(s));
        co_await std::move(wait);
    } catch (const boost::system::system_error&) {
        // A cancelled sleep does not end the sequence it belongs to.
    }
}

asio::awaitable<bool> ListeningPortScanner::waitForPortFree(std::uint16_t port, double timeoutSeconds) {
    auto deadline = clock_.now() + seconds(timeoutSeconds);
    while (clock_.now() < deadline) {
        if (!isPortOpen(port, "127.0.0.1") && !isPortOpenIPv6(port)) co_return true;
        auto pause = sleep(0.25);
        co_await std::move(pause);
    }
    co_return false;
}

asio::awaitable<void> ListeningPortScanner::killProcessGroup(std::int32_t pid, double graceSeconds) {
    auto group = processes_.processGroupOf(pid);
    // A PID in the daemon's own group is ended alone.
    bool wholeGroup = group && *group >= 1 && *group != processes_.ownProcessGroup();
    auto send = [&](ProcessSignal signal) {
        if (wholeGroup)
            processes_.signalProcessGroup(*group, signal);
        else
            processes_.signalProcess(pid, signal);
    };
    send(ProcessSignal::terminate);
    auto grace = sleep(graceSeconds);
    co_await std::move(grace);
    if (!processes_.exists(pid)) co_return;
    send(ProcessSignal::kill);
    auto settle = sleep(0.5);
    co_await std::move(settle);
}

asio::awaitable<void> ListeningPortScanner::killProcess(std::int32_t pid, double graceSeconds) {
    processes_.signalProcess(pid, ProcessSignal::terminate);
    auto grace = sleep(graceSeconds);
    co_await std::move(grace);
    if (!processes_.exists(pid)) co_return;
    processes_.signalProcess(pid, ProcessSignal::kill);
    auto settle = sleep(0.5);
    co_await std::move(settle);
}

asio::awaitable<ProcessRunResult> ListeningPortScanner::runProcess(std::string path,
                                                                   std::vector<std::string> arguments) {
    ProcessCommand command;
    command.executable = std::move(path);
    command.arguments = std::move(arguments);
    command.environment = HostEnvironment::current().variables;
    command.stdinMode = StdioMode::null;
    ChildRunResult result;
    try {
        auto run = runChild(launcher_, std::move(command));
        result = co_await std::move(run);
    } catch (const LaunchError&) {
        co_return ProcessRunResult{};
    }
    ProcessRunResult answer;
    if (isValidUtf8(result.output)) answer.output = std::move(result.output);
    answer.status = result.status.terminationStatus();
    co_return answer;
}

}  // namespace bexil::terminal
