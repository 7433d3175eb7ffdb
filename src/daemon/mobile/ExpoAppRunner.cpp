#include "daemon/mobile/ExpoAppRunner.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/json.hpp>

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
        return "Expo run failed with exit code " + std::to_string(status) + ". Check the log above for details.";
    return "Expo run exited before the app was ready (exit 0). Check the log above for the final error — common "
           "causes: pod install failed, xcodebuild error, or Metro port :8081 already in use.";
}

}  // namespace

ExpoAppRunner::ExpoAppRunner(const MobileTools& tools, SendPacket sendPacket, LogCallback logMessage)
    : core_(std::make_shared<ShellAppRunner>(tools, std::move(sendPacket), std::move(logMessage),
                                             AppRunnerProfile{"[ExpoRunner] ", &ExpoAppRunner::progressPhase,
                                                              &ExpoAppRunner::isAppReady, &earlyExit, false})) {}

bool ExpoAppRunner::isAppReady(std::string_view line) {
    auto lower = lowercased(line);
    return anyOf(lower, {"opening on ios", "successfully launched", "logs for your project will appear below"});
}

std::pair<std::string, int> ExpoAppRunner::progressPhase(std::string_view line) {
    auto l = lowercased(line);
    if (anyOf(l, {"pod install", "installing pods", "cocoapods"})) return {"preparing", 15};
    if (anyOf(l, {"starting metro", "metro waiting"})) return {"starting metro", 20};
    if (anyOf(l, {"compiling", "compileswift", "swiftcompile"})) return {"compiling", 50};
    if (anyOf(l, {"ld ", "linking"})) return {"linking", 75};
    if (anyOf(l, {"codesign", "signing"})) return {"signing", 85};
    if (containsText(l, "install") && anyOf(l, {".app", "on simulator", "installing "})) return {"installing", 92};
    if (anyOf(l, {"launching", "opening on ios"})) return {"launching", 97};
    if (isAppReady(line)) return {"complete", 100};
    return {"compiling", 40};
}

std::string ExpoAppRunner::commandLine(std::string_view simulatorUDID) {
    return "npx --no-install expo run:ios --device " + shellQuoted(simulatorUDID);
}

std::optional<std::string> ExpoAppRunner::validateProject(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return "Workspace path does not exist: " + path;
    auto noPackage = "No package.json at " + path +
                     ". For monorepos, make sure your workspace's sub-path points at the app folder (e.g. "
                     "`apps/mobile`), not the repo root.";
    std::ifstream in(path + "/package.json", std::ios::binary);
    if (!in) return noPackage;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::system::error_code jec;
    auto root = boost::json::parse(text, jec);
    if (jec || !root.is_object()) return noPackage;
    for (auto key : {"dependencies", "devDependencies", "peerDependencies"}) {
        const auto* deps = root.get_object().if_contains(key);
        if (deps && deps->is_object() &&
            (deps->get_object().contains("expo") || deps->get_object().contains("react-native")))
            return std::nullopt;
    }
    return "package.json at " + path +
           " doesn't reference `expo` or `react-native`. This doesn't look like an Expo/RN app — check the "
           "workspace sub-path.";
}

std::vector<std::string> ExpoAppRunner::nodeVersionBinFolders(const std::string& home) {
    std::vector<std::string> folders;
    for (const auto& root :
         {home + "/.nvm/versions/node", home + "/.fnm/node-versions", home + "/.local/share/fnm/node-versions"}) {
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            auto bin = root + "/" + it->path().filename().string() + "/bin";
            std::error_code ignored;
            if (fs::exists(bin, ignored)) folders.push_back(bin);
        }
    }
    return folders;
}

EnvironmentMap ExpoAppRunner::buildEnvironment() const {
    const auto& host = core_->tools().host;
    auto env = host.variables;
    auto home = toolHomeFolder(host);
    env["HOME"] = home;
    env["CI"] = "1";
    env["EXPO_NO_TELEMETRY"] = "1";
    env["EXPO_NO_CAPABILITY_SYNC"] = "1";
    env["EXPO_USE_DEV_SERVER"] = "true";
    std::vector<std::string> folders = {"/opt/homebrew/bin", "/usr/local/bin", home + "/.bun/bin",
                                        home + "/.local/share/pnpm"};
    for (auto& f : nodeVersionBinFolders(home)) folders.push_back(std::move(f));
    std::string path;
    for (const auto& f : folders) path += f + ":";
    auto inherited = host.variable("PATH");
    env["PATH"] = path + (inherited ? *inherited : std::string("/usr/bin:/bin"));
    return env;
}

asio::awaitable<void> ExpoAppRunner::run(std::string clientId, std::string requestId, std::string path,
                                         std::string simulatorUDID) {
    auto core = core_;
    auto environment = buildEnvironment();
    auto body = [core, clientId = std::move(clientId), requestId = std::move(requestId), path = std::move(path),
                 udid = std::move(simulatorUDID), environment = std::move(environment)]() -> asio::awaitable<void> {
        core->log("Expo run: path=" + path + ", sim=" + udid);
        auto ticket = core->beginRun();
        {
            auto op = core->stop();
            co_await std::move(op);
        }
        if (!core->isLatestRun(ticket)) co_return;
        core->setClient(clientId);
        {
            auto op = core->sendProgress(clientId, "Working directory: " + path, "preparing", 2);
            co_await std::move(op);
        }
        if (auto problem = validateProject(path)) {
            auto op = core->sendError(clientId, requestId, *problem);
            co_await std::move(op);
            co_return;
        }
        auto choose = core->ensureSimulator(udid, clientId, requestId);
        auto simulator = co_await std::move(choose);
        if (!simulator) co_return;
        {
            auto op = core->sendProgress(clientId, "Starting Expo build + Metro (inline, CI=1)...", "preparing", 5);
            co_await std::move(op);
        }
        // A newer run arrived while this one prepared: it runs instead.
        if (!core->isLatestRun(ticket)) co_return;
        auto start = core->launch(clientId, requestId, path, commandLine(*simulator), environment,
                                  "Failed to launch `npx expo run:ios`: ", ". Is `npx` on PATH?");
        co_await std::move(start);
    };
    auto op = runOn(core->strand(), std::move(body));
    co_await std::move(op);
}

}  // namespace bexil::mobile
