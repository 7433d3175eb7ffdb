#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "platform/HttpClient.hpp"
#include "platform/ListeningSocketTable.hpp"
#include "platform/ProcessControl.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/ToolPaths.hpp"

namespace bexil::terminal {

struct ScannedPort {
    std::int64_t port = 0;
    std::int64_t pid = 0;
    std::string processName;
    std::optional<std::string> workingDirectory;
    bool operator==(const ScannedPort&) const = default;
};

const std::set<std::string>& devProcessNames();
const std::set<std::int64_t>& commonDevPorts();
// Whether the lower-cased name contains one of the dev process names.
bool isDevProcessName(const std::string& processName);

struct ProcessRunResult {
    std::string output;
    int status = -1;
};

// Which local TCP ports are served by which process, whether a port
// answers, and ending the process behind it.
class ListeningPortScanner {
public:
    // With `sockets` the scan reads the system's tables (on `blocking`, when
    // given) and runs lsof only where they cannot be read.
    ListeningPortScanner(ProcessLauncher& launcher, Clock& clock, ProcessControl& processes, HttpClient& http,
                         ToolPaths tools, const ListeningSocketTable* sockets = nullptr,
                         boost::asio::any_io_executor blocking = {});

    boost::asio::awaitable<std::vector<ScannedPort>> scanAllListeningPorts();
    static std::vector<ScannedPort> filterPortsForWorkspace(const std::string& workspacePath,
                                                            const std::vector<ScannedPort>& ports);

    // The first listener of each port from 1024 to 65534 in lsof's field
    // output, in the order found.
    static std::vector<ScannedPort> parseListeners(const std::string& lsofOutput);
    // PID to working directory; "/" and empty paths are left out.
    static std::map<std::int64_t, std::string> parseWorkingDirectories(const std::string& lsofOutput);
    // The same ports from the socket table: the first holder of each port
    // from 1024 to 65534, sorted by port.
    static std::vector<ScannedPort> fromSocketTable(const std::vector<ListeningSocket>& sockets);

    boost::asio::awaitable<bool> probeHttp(std::uint16_t port, std::string host);
    boost::asio::awaitable<bool> waitForPortFree(std::uint16_t port, double timeoutSeconds);
    boost::asio::awaitable<void> killProcessGroup(std::int32_t pid, double graceSeconds);
    boost::asio::awaitable<void> killProcess(std::int32_t pid, double graceSeconds);
    // Output as UTF-8 (empty when it is not) and the exit status; -1 when the
    // tool cannot start.
    boost::asio::awaitable<ProcessRunResult> runProcess(std::string path, std::vector<std::string> arguments);

private:
    boost::asio::awaitable<bool> probeOnce(std::string url);
    boost::asio::awaitable<void> sleep(double seconds);
    boost::asio::awaitable<std::vector<ScannedPort>> scanWithLsof();

    ProcessLauncher& launcher_;
    Clock& clock_;
    ProcessControl& processes_;
    HttpClient& http_;
    ToolPaths tools_;
    const ListeningSocketTable* sockets_;
    boost::asio::any_io_executor blocking_;
};

}  // namespace bexil::terminal
