#include "daemon/mobile/FlutterAppRunner.hpp"

#include <filesystem>

#include "daemon/mobile/AppRunnerText.hpp"
#include "shared/util/UnicodeText.hpp"
#include "shared/util/RunOn.hpp"
#include "shared/util/ShellQuoting.hpp"

namespace bexil::mobile {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string earlyExit(int status) {
    if (status != 0)
        return "flutter run failed with exit code " + std::to_string(status) + ". Check the log above for details.";
    return "flutter run exited before the app was ready (exit 0).";
}

}  // namespace

FlutterAppRunner::FlutterAppRunner(const MobileTools& tools, SendPacket sendPacket, LogCallback logMessage)
    : core_(std::make_shared<ShellAppRunner>(tools, std::move(sendPacket), std::move(logMessage),
                                             AppRunnerProfile{"[FlutterRunner] ", &FlutterAppRunner::progressPhase,
                                                              &FlutterAppRunner::isAppReady, &earlyExit, true})) {}

bool FlutterAppRunner::isAppReady(std::string_view line) {
    auto lower = lowercased(line);
    return anyOf(lower, {"flutter run key commands", "a dart vm service", "an observatory debugger"});
}

std::pair<std::string, int> FlutterAppRunner::progressPhase(std::string_view line) {
    auto l = lowercased(line);
    if (containsText(l, "launching lib/") || (containsText(l, "launching ") && containsText(l, ".dart")))
        return {"preparing", 10};
    if (anyOf(l, {"running pod install", "pod install"})) return {"preparing", 15};
    if (anyOf(l, {"running xcode build", "compiling", "compileswift"})) return {"compiling", 50};
    if (containsText(l, "xcode build done")) return {"installing", 85};
    if (anyOf(l, {"installing and launching", "syncing files"})) return {"installing", 90};
    if (isAppReady(line)) return {"complete", 100};
    return {"preparing", 5};
}

std::string FlutterAppRunner::commandLine(std::string_view simulatorUDID) {
    return "flutter run -d " + shellQuoted(simulatorUDID);
}

EnvironmentMap FlutterAppRunner::buildEnvironment() const {
    const auto& host = core_->tools().host;
    auto env = host.variables;
    auto home = toolHomeFolder(host);
    env["HOME"] = home;
    std::string path;
    for (const auto& folder :
         {std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"), home + "/development/flutter/bin",
          home + "/flutter/bin", home + "/fvm/default/bin", home + "/.pub-cache/bin"}) {
        std::error_code ec;
        if (fs::exists(folder, ec)) path += folder + ":";
    }
    auto inherited = host.variable("PATH");
    env["PATH"] = path + (inherited ? *inherited : std::string("/usr/bin:/bin"));
    return env;
}

asio::awaitable<void> FlutterAppRunner::run(std::string clientId, std::string requestId, std::string path,
                                            std::string simulatorUDID) {
    auto core = core_;
    auto environment = buildEnvironment();
    auto body = [core, clientId = std::move(clientId), requestId = std::move(requestId), path = std::move(path),
                 udid = std::move(simulatorUDID), environment = std::move(environment)]() -> asio::awaitable<void> {
        core->log("Flutter run: path=" + path + ", sim=" + udid);
        auto ticket = core->beginRun();
        {
            auto op = core->stop();
            co_await std::move(op);
        }
        auto choose = core->ensureSimulator(udid, clientId, requestId);
        auto simulator = co_await std::move(choose);
        if (!simulator) co_return;
        {
            auto op = core->sendProgress(clientId, "Starting Flutter run on " + *simulator + "...", "preparing", 5);
            co_await std::move(op);
        }
        // A newer run arrived while this one prepared: it runs instead.
        if (!core->isLatestRun(ticket)) co_return;
        core->setClient(clientId);
        auto start = core->launch(clientId, requestId, path, commandLine(*simulator), environment,
                                  "Failed to launch `flutter run`: ", ". Is `flutter` on PATH?");
        co_await std::move(start);
    };
    auto op = runOn(core->strand(), std::move(body));
    co_await std::move(op);
}

}  // namespace bexil::mobile
