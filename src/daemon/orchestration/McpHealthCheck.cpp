#include "daemon/orchestration/McpHealthCheck.hpp"

#include <filesystem>

#include <boost/url/parse.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "daemon/sessions/LoopbackRedirectGuard.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;

McpHealthCheck::McpHealthCheck(HttpClient& http, ProcessLauncher& launcher, HostEnvironment environment,
                               LogCallback log)
    : McpHealthCheck(http, launcher, std::move(environment), std::move(log), Config{}) {}

McpHealthCheck::McpHealthCheck(HttpClient& http, ProcessLauncher& launcher, HostEnvironment environment,
                               LogCallback log, Config config)
    : http_(http),
      launcher_(launcher),
      environment_(std::move(environment)),
      log_(std::move(log)),
      config_(std::move(config)) {}

asio::awaitable<std::optional<WSPacket::Payload>> McpHealthCheck::check(std::optional<WSPacket::Payload> request) {
    if (!request) co_return std::nullopt;
    auto name = request->find("name");
    auto type = request->find("type");
    if (name == request->end() || type == request->end()) co_return std::nullopt;
    auto command = request->find("command");

    std::string status = "healthy";
    if (type->second == "http" && command != request->end()) {
        auto probe = probeHttp(command->second);
        status = co_await std::move(probe);
    } else if (type->second == "stdio" || type->second == "command") {
        auto lookup = lookUpProgram(command != request->end() ? command->second : std::string());
        status = co_await std::move(lookup);
    }
    co_return WSPacket::Payload{{"name", name->second}, {"status", status}, {"success", "true"}};
}

asio::awaitable<std::string> McpHealthCheck::probeHttp(std::string text) {
    const terminal::LoopbackRedirectGuard guard;
    auto parsed = boost::urls::parse_uri_reference(text);
    bool loopback = false;
    if (parsed && parsed->has_authority() && !parsed->host().empty()) {
        auto& hosts = guard.allowedHosts();
        loopback = hosts.count(parsed->host()) > 0 || hosts.count(std::string(parsed->encoded_host_address())) > 0;
    }
    if (!loopback) {
        log_("mcpHealthCheck: blocked non-loopback URL '" + text + "'");
        co_return "blocked";
    }
    boost::urls::url url(*parsed);
    // Only http and https leave the machine's HTTP client at all.
    if (!guard.allowsUrl(url)) co_return "unreachable";

    for (int hops = 0;; ++hops) {
        HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.timeout = config_.probeTimeout;
        // The status decides; the body may be huge or a stream without end.
        request.headOnly = true;
        HttpResponse response;
        try {
            auto exchange = http_.send(std::move(request));
            response = co_await std::move(exchange);
        } catch (const std::exception&) {
            co_return "unreachable";
        }
        if (response.status >= 300 && response.status <= 399 && hops < config_.redirectLimit) {
            if (auto location = response.header("Location")) {
                if (auto next = guard.willPerformHTTPRedirection(url, *location)) {
                    url = *next;
                    continue;
                }
            }
        }
        co_return response.status >= 200 && response.status <= 499 ? "healthy" : "unreachable";
    }
}

asio::awaitable<std::string> McpHealthCheck::lookUpProgram(std::string command) {
    namespace fs = std::filesystem;
    auto slash = command.rfind('/');
    std::string program = slash == std::string::npos ? command : command.substr(slash + 1);

    ProcessCommand which;
    which.executable = config_.whichTool;
    which.arguments = {program};
    which.environment = environment_.variables;
    which.workingDirectory = environment_.homeDirectory;
    which.stdinMode = StdioMode::null;
    which.stdoutMode = StdioMode::null;
    which.stderrMode = StdioMode::null;
    bool found = false;
    try {
        auto run = runChild(launcher_, std::move(which));
        auto result = co_await std::move(run);
        found = result.status.exited && result.status.code == 0;
    } catch (const std::exception& e) {
        log_("mcpHealthCheck: cannot run " + config_.whichTool + ": " + e.what());
    }
    auto exists = [](const std::string& path) {
        std::error_code ec;
        return !path.empty() && fs::exists(fs::symlink_status(path, ec));
    };
    if (!found) found = exists(command);
    for (auto& folder : config_.programFolders)
        if (!found) found = exists(folder + program);
    if (!found) found = program == "npx" || program == "docker" || program == "node";
    co_return found ? "healthy" : "not_found";
}

}  // namespace bexil::orchestration
