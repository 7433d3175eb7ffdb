#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/HostEnvironment.hpp"
#include "platform/HttpClient.hpp"
#include "platform/ProcessLauncher.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::orchestration {

// Whether one listed MCP server can be used: an HTTP server is probed with
// one GET, on the loopback interface only; a command server's program is
// looked up; any other kind counts as healthy unchecked.
class McpHealthCheck {
public:
    struct Config {
        std::string whichTool = "/usr/bin/which";
        // Folders besides the search path where a program may be installed.
        std::vector<std::string> programFolders{"/opt/homebrew/bin/", "/usr/local/bin/"};
        std::chrono::milliseconds probeTimeout = std::chrono::seconds(5);
        // Redirects followed at most, all of them to loopback hosts.
        int redirectLimit = 10;
    };

    McpHealthCheck(HttpClient& http, ProcessLauncher& launcher, HostEnvironment environment, LogCallback log);
    McpHealthCheck(HttpClient& http, ProcessLauncher& launcher, HostEnvironment environment, LogCallback log,
                   Config config);

    // The "mcp:health_result" payload for a "mcp:health_check" payload;
    // nothing when the request names no server or no type.
    boost::asio::awaitable<std::optional<WSPacket::Payload>> check(std::optional<WSPacket::Payload> request);

    // "healthy", "unreachable" or "blocked".
    boost::asio::awaitable<std::string> probeHttp(std::string url);
    // "healthy" or "not_found".
    boost::asio::awaitable<std::string> lookUpProgram(std::string command);

private:
    HttpClient& http_;
    ProcessLauncher& launcher_;
    HostEnvironment environment_;
    LogCallback log_;
    Config config_;
};

}  // namespace bexil::orchestration
