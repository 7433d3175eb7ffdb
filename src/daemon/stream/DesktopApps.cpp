#include "daemon/stream/DesktopApps.hpp"

#include <optional>

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "shared/util/Json.hpp"
#include "shared/util/UnicodeText.hpp"

extern char** environ;

namespace bexil::stream {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using bexil::json::boolMember;
using bexil::json::objectMember;
using bexil::json::stringMember;

// The "devices" member of a simctl listing: runtime -> device objects.
std::optional<json::object> devicesOf(const std::string& listing) {
    boost::system::error_code error;
    json::value parsed = json::parse(listing, error);
    if (error || !parsed.is_object()) return std::nullopt;
    auto* devices = objectMember(parsed.as_object(), "devices");
    if (!devices) return std::nullopt;
    return *devices;
}

}  // namespace

DesktopApps::DesktopApps(std::shared_ptr<DesktopOpener> opener, RunTool runTool, LogCallback log)
    : opener_(std::move(opener)), runTool_(std::move(runTool)), log_(std::move(log)) {}

asio::awaitable<void> DesktopApps::openBrowserToUrl(std::string url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    std::string scheme = parsed && parsed->has_scheme()
                             ? lowercased(std::string_view(parsed->scheme().data(), parsed->scheme().size()))
                             : "";
    if (scheme != "http" && scheme != "https") {
        log_("openBrowserToUrl: blocked non-http URL '" + url + "'");
        co_return;
    }
    log_("openBrowserToUrl: opening " + url);
    opener_->openUrl(url);
}

asio::awaitable<void> DesktopApps::openAppForStack(std::string stack) {
    std::string bundleIdentifier;
    if (stack == "web") {
        bundleIdentifier = opener_->applicationLocation("com.google.Chrome") ? "com.google.Chrome" : "com.apple.Safari";
    } else if (stack == "mobile") {
        co_await bootSimulatorForStream();
        bundleIdentifier = "com.apple.iphonesimulator";
    } else if (stack == "backend") {
        bundleIdentifier = "com.apple.Terminal";
    } else {
        bundleIdentifier = "com.apple.Safari";
    }
    log_("streamStart: opening " + bundleIdentifier);
    if (auto location = opener_->applicationLocation(bundleIdentifier)) opener_->openApplication(*location);
}

asio::awaitable<void> DesktopApps::bootSimulatorForStream() {
    std::vector<std::string> listBooted = {kSimulatorTool, "simctl", "list", "devices", "booted", "-j"};
    auto booted = co_await runTool_(std::move(listBooted));
    if (!booted.started) {
        log_("streamStart: failed to check booted simulators: " + booted.error);
    } else if (auto devices = devicesOf(booted.standardOutput)) {
        for (const auto& [runtime, list] : *devices) {
            if (!list.is_array()) continue;
            for (const auto& device : list.as_array()) {
                if (!device.is_object()) continue;
                auto state = stringMember(device.as_object(), "state");
                if (state && *state == "Booted") {
                    log_("streamStart: simulator already booted");
                    co_return;
                }
            }
        }
    }
    log_("streamStart: no simulator booted, looking for available device...");
    std::vector<std::string> listAvailable = {kSimulatorTool, "simctl", "list", "devices", "available", "-j"};
    auto available = co_await runTool_(std::move(listAvailable));
    if (!available.started) {
        log_("streamStart: failed to boot simulator: " + available.error);
        co_return;
    }
    auto devices = devicesOf(available.standardOutput);
    if (!devices) co_return;
    std::vector<std::string> runtimes;
    for (const auto& entry : *devices) runtimes.emplace_back(entry.key());
    std::sort(runtimes.begin(), runtimes.end());
    for (auto runtime = runtimes.rbegin(); runtime != runtimes.rend(); ++runtime) {
        if (runtime->find("iOS") == std::string::npos) continue;
        const auto& list = devices->at(*runtime);
        if (!list.is_array()) continue;
        for (const auto& device : list.as_array()) {
            if (!device.is_object()) continue;
            const auto& object = device.as_object();
            auto name = stringMember(object, "name");
            auto udid = stringMember(object, "udid");
            if (!name || !udid || !boolMember(object, "isAvailable").value_or(false)) continue;
            if (name->find("iPhone") == std::string_view::npos) continue;
            std::string deviceName(*name), deviceId(*udid);
            log_("streamStart: booting simulator '" + deviceName + "' (" + deviceId + ")");
            std::vector<std::string> bootDevice = {kSimulatorTool, "simctl", "boot", deviceId};
            auto boot = co_await runTool_(std::move(bootDevice));
            if (!boot.started) {
                log_("streamStart: failed to boot simulator: " + boot.error);
                co_return;
            }
            log_("streamStart: simulator booted (exit code " + std::to_string(boot.exitStatus) + ")");
            co_return;
        }
    }
    log_("streamStart: no available iPhone simulator found");
}

DesktopApps::RunTool DesktopApps::launcherToolRunner(std::shared_ptr<ProcessLauncher> launcher,
                                                     asio::any_io_executor executor) {
    return [launcher, executor](std::vector<std::string> argv) -> asio::awaitable<ToolOutput> {
        ToolOutput output;
        ProcessCommand command;
        command.executable = argv.front();
        command.arguments.assign(argv.begin() + 1, argv.end());
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view pair(*entry);
            if (auto equals = pair.find('='); equals != std::string_view::npos)
                command.environment.emplace(pair.substr(0, equals), pair.substr(equals + 1));
        }
        command.stdinMode = StdioMode::null;
        ChildRunOptions options;
        options.work = executor;
        ChildRunResult run;
        try {
            auto running = runChild(*launcher, std::move(command), std::move(options));
            run = co_await std::move(running);
        } catch (const LaunchError& error) {
            output.error = error.what();
            co_return output;
        }
        output.started = true;
        output.standardOutput = std::move(run.output);
        output.exitStatus = run.status.terminationStatus();
        co_return output;
    };
}

}  // namespace bexil::stream
