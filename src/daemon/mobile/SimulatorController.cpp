#include "daemon/mobile/SimulatorController.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "shared/util/UnicodeText.hpp"

namespace bexil::mobile {
namespace json = boost::json;

namespace {

constexpr std::string_view kRuntimePrefix = "com.apple.CoreSimulator.SimRuntime.";

std::string removeAll(std::string text, std::string_view part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
    return text;
}

// The `devices` map of a listing; nothing when the text is no such object.
const json::object* devicesOf(const json::value& root) {
    const auto* top = root.if_object();
    if (!top) return nullptr;
    const auto* devices = top->if_contains("devices");
    return devices ? devices->if_object() : nullptr;
}

std::optional<json::value> parse(std::string_view text) {
    boost::system::error_code ec;
    auto value = json::parse(text, ec);
    if (ec) return std::nullopt;
    return value;
}

}  // namespace

SimulatorController::SimulatorError SimulatorController::SimulatorError::bootFailed(const std::string& udid) {
    return {Kind::bootFailed, "Failed to boot simulator " + udid};
}

SimulatorController::SimulatorError SimulatorController::SimulatorError::installFailed(const std::string& appPath) {
    return {Kind::installFailed, "Failed to install app at " + appPath};
}

SimulatorController::SimulatorError SimulatorController::SimulatorError::launchFailed(const std::string& bundleId,
                                                                                      const std::string& output) {
    return {Kind::launchFailed, "Failed to launch " + bundleId + ": " + output};
}

SimulatorController::SimulatorController(ProcessLauncher& launcher, Clock& clock, std::string xcrun,
                                         EnvironmentMap environment)
    : launcher_(launcher), clock_(clock), xcrun_(std::move(xcrun)), environment_(std::move(environment)) {}

ProcessCommand SimulatorController::command(std::vector<std::string> arguments) const {
    ProcessCommand cmd;
    cmd.executable = xcrun_;
    cmd.arguments = std::move(arguments);
    cmd.environment = environment_;
    // simctl reads nothing; the null device keeps it from waiting on us.
    cmd.stdinMode = StdioMode::null;
    return cmd;
}

boost::asio::awaitable<std::optional<std::string>> SimulatorController::runXcrun(
    std::vector<std::string> arguments) const {
    auto cmd = command(std::move(arguments));
    ChildRunResult result;
    try {
        auto run = runChild(launcher_, std::move(cmd));
        result = co_await std::move(run);
    } catch (const LaunchError&) {
        co_return std::nullopt;
    }
    if (!result.status.exited || result.status.code != 0) co_return std::nullopt;
    co_return std::move(result.output);
}

std::optional<std::string> SimulatorController::firstBootedUdid(std::string_view listingJson) {
    auto root = parse(listingJson);
    if (!root) return std::nullopt;
    const auto* devices = devicesOf(*root);
    if (!devices) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& [runtime, list] : *devices) {
        const auto* array = list.if_array();
        if (!array) return std::nullopt;
        for (const auto& entry : *array) {
            const auto* device = entry.if_object();
            if (!device) return std::nullopt;
            const auto* udid = device->if_contains("udid");
            const auto* state = device->if_contains("state");
            // A device without its required keys makes the listing undecodable.
            if (!udid || !udid->is_string() || !state || !state->is_string()) return std::nullopt;
            if (!found && state->get_string() == "Booted") found = std::string(udid->get_string());
        }
    }
    return found;
}

std::vector<SimulatorDevice> SimulatorController::selectableDevices(std::string_view listingJson) {
    auto root = parse(listingJson);
    if (!root) return {};
    const auto* devices = devicesOf(*root);
    if (!devices) return {};
    std::vector<SimulatorDevice> out;
    for (const auto& [runtimeId, list] : *devices) {
        const auto* array = list.if_array();
        if (!array) return {};
        auto runtime = removeAll(std::string(runtimeId), kRuntimePrefix);
        bool keepRuntime = runtime.find("iOS") != std::string::npos;
        for (const auto& entry : *array) {
            const auto* device = entry.if_object();
            if (!device) return {};
            const auto* udid = device->if_contains("udid");
            const auto* name = device->if_contains("name");
            const auto* state = device->if_contains("state");
            const auto* available = device->if_contains("isAvailable");
            if (!udid || !udid->is_string() || !name || !name->is_string() || !state || !state->is_string() ||
                !available || !available->is_bool())
                return {};
            if (!keepRuntime || !available->get_bool()) continue;
            if (std::string_view(name->get_string()).find("iPhone") == std::string_view::npos) continue;
            out.push_back({std::string(udid->get_string()), std::string(name->get_string()), runtime,
                           std::string(state->get_string()), true});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const SimulatorDevice& a, const SimulatorDevice& b) {
        return runtimeVersionLess(b.runtime, a.runtime);
    });
    return out;
}

bool SimulatorController::runtimeVersionLess(std::string_view a, std::string_view b) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            auto si = i, sj = j;
            while (i < a.size() && isDigit(a[i])) ++i;
            while (j < b.size() && isDigit(b[j])) ++j;
            auto na = a.substr(si, i - si), nb = b.substr(sj, j - sj);
            while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

boost::asio::awaitable<std::optional<std::string>> SimulatorController::bootedDevice() const {
    auto run = runXcrun({"simctl", "list", "devices", "booted", "-j"});
    auto bytes = co_await std::move(run);
    if (!bytes) co_return std::nullopt;
    co_return firstBootedUdid(*bytes);
}

boost::asio::awaitable<std::vector<SimulatorDevice>> SimulatorController::availableDevices() const {
    auto run = runXcrun({"simctl", "list", "devices", "available", "-j"});
    auto bytes = co_await std::move(run);
    if (!bytes) co_return std::vector<SimulatorDevice>{};
    co_return selectableDevices(*bytes);
}

boost::asio::awaitable<void> SimulatorController::bootIfNeeded(std::string udid) const {
    auto listing = runXcrun({"simctl", "list", "devices", "booted", "-j"});
    auto booted = co_await std::move(listing);
    if (booted && booted->find(udid) != std::string::npos) co_return;
    auto boot = runXcrun({"simctl", "boot", udid});
    auto done = co_await std::move(boot);
    if (!done) throw SimulatorError::bootFailed(udid);
    // The simulator needs a moment after boot before it takes an install.
    auto pause = sleepFor(clock_, std::chrono::seconds(2));
    co_await std::move(pause);
}

boost::asio::awaitable<void> SimulatorController::install(std::string udid, std::string appPath) const {
    auto run = runXcrun({"simctl", "install", udid, appPath});
    auto done = co_await std::move(run);
    if (!done) throw SimulatorError::installFailed(appPath);
}

boost::asio::awaitable<void> SimulatorController::launch(std::string udid, std::string bundleId) const {
    auto cmd = command({"simctl", "launch", udid, bundleId});
    cmd.stderrMode = StdioMode::sharedWithStdout;
    auto run = runChild(launcher_, std::move(cmd));
    auto result = co_await std::move(run);
    if (result.status.exited && result.status.code == 0) co_return;
    throw SimulatorError::launchFailed(bundleId, isValidUtf8(result.output) ? result.output : std::string());
}

}  // namespace bexil::mobile
