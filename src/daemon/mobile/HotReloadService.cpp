#include "daemon/mobile/HotReloadService.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/strand.hpp>

#include "shared/util/Outcome.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::mobile {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogPrefix = "[HotReload] ";

std::string fileNameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string schemeList(const std::vector<std::string>& schemes) {
    std::string out = "[";
    for (std::size_t i = 0; i < schemes.size(); ++i) out += (i ? ", \"" : "\"") + schemes[i] + "\"";
    return out + "]";
}

WSPacket progressPacket(std::string output, std::string phase, int percent) {
    return WSPacket(WSAction::buildProgress, WSPacket::Payload{{"output", std::move(output)},
                                                               {"phase", std::move(phase)},
                                                               {"percent", std::to_string(percent)}});
}

WSPacket simulatorStatus(std::string status, const std::string& udid, std::optional<std::string> bundleId = {}) {
    WSPacket::Payload payload{{"status", std::move(status)}, {"simulatorUDID", udid}};
    if (bundleId) payload["appBundleId"] = *bundleId;
    return WSPacket(WSAction::simulatorStatus, std::move(payload));
}

}  // namespace

std::shared_ptr<HotReloadService> HotReloadService::create(const MobileTools& tools, SendPacket sendPacket,
                                                           LogCallback logMessage) {
    return std::shared_ptr<HotReloadService>(new HotReloadService(tools, std::move(sendPacket), std::move(logMessage)));
}

HotReloadService::HotReloadService(const MobileTools& tools, SendPacket sendPacket, LogCallback logMessage)
    : sendPacket_(std::move(sendPacket)),
      logMessage_(std::move(logMessage)),
      clock_(tools.clock),
      fileEvents_(tools.fileEvents),
      pool_(tools.actorExecutor),
      strand_(asio::make_strand(tools.actorExecutor)),
      simulator_(tools.launcher, tools.clock, tools.tools.xcrun, tools.host.variables),
      buildRunner_(tools) {}

void HotReloadService::log(const std::string& line) const {
    if (logMessage_) logMessage_(std::string(kLogPrefix) + line);
}

asio::awaitable<void> HotReloadService::send(WSPacket packet, std::string clientId) {
    if (!sendPacket_) co_return;
    auto op = sendPacket_(std::move(packet), std::move(clientId));
    co_await std::move(op);
}

asio::awaitable<void> HotReloadService::sendStatus(std::string clientId, std::string status,
                                                   std::optional<std::string> file) {
    WSPacket::Payload payload{{"status", std::move(status)}};
    if (file) payload["file"] = *file;
    auto op = send(WSPacket(WSAction::hotReloadStatus, std::move(payload)), std::move(clientId));
    co_await std::move(op);
}

asio::awaitable<void> HotReloadService::sendError(std::string clientId, std::string requestId, std::string message) {
    log("Error: " + message);
    auto op = send(WSPacket(WSAction::buildError, WSPacket::Payload{{"message", message}}, std::move(requestId)),
                   std::move(clientId));
    co_await std::move(op);
}

asio::awaitable<void> HotReloadService::startSession(std::string clientId, std::string requestId, std::string path,
                                                     std::string scheme, std::string simulatorUDID,
                                                     std::string configuration) {
    auto self = shared_from_this();
    auto op = runOn(strand_,
                    [self, clientId = std::move(clientId), requestId = std::move(requestId), path = std::move(path),
                     scheme = std::move(scheme), udid = std::move(simulatorUDID),
                     configuration = std::move(configuration)]() mutable -> asio::awaitable<void> {
                        auto body = self->start(std::move(clientId), std::move(requestId), std::move(path),
                                                std::move(scheme), std::move(udid), std::move(configuration));
                        co_await std::move(body);
                    });
    co_await std::move(op);
}

asio::awaitable<void> HotReloadService::stopSession() {
    auto self = shared_from_this();
    auto op = runOn(strand_, [self]() -> asio::awaitable<void> {
        auto body = self->stopNow();
        co_await std::move(body);
    });
    co_await std::move(op);
}

asio::awaitable<void> HotReloadService::handleFileChange(std::string path) {
    auto self = shared_from_this();
    auto op = runOn(strand_, [self, path = std::move(path)]() mutable -> asio::awaitable<void> {
        auto body = self->reload(std::move(path));
        co_await std::move(body);
    });
    co_await std::move(op);
}

asio::awaitable<std::optional<HotReloadService::HotReloadSession>> HotReloadService::session() {
    auto self = shared_from_this();
    auto op = runOn(strand_, [self] { return self->activeSession_; });
    co_return co_await std::move(op);
}

asio::awaitable<void> HotReloadService::stopNow() {
    if (auto watcher = fileWatcher_) {
        auto op = watcher->stop();
        co_await std::move(op);
        fileWatcher_.reset();
    }
    if (activeSession_) {
        auto op =
            simulator_.runXcrun({"simctl", "terminate", activeSession_->simulatorUDID, activeSession_->appBundleId});
        co_await std::move(op);
    }
    activeSession_.reset();
    isReloading_ = false;
    ++sessionGeneration_;
}

asio::awaitable<void> HotReloadService::start(std::string clientId, std::string requestId, std::string path,
                                              std::string scheme, std::string simulatorUDID,
                                              std::string configuration) {
    log("Build & Run: path=" + path + ", scheme=" + scheme + ", sim=" + simulatorUDID);
    {
        auto op = stopNow();
        co_await std::move(op);
    }

    if (scheme.empty()) {
        auto listing = buildRunner_.listSchemes(path);
        auto schemes = co_await std::move(listing);
        log("Auto-detected schemes: " + schemeList(schemes));
        if (schemes.empty()) {
            auto op = sendError(clientId, requestId, "No Xcode schemes found in " + path);
            co_await std::move(op);
            co_return;
        }
        scheme = schemes.front();
        log("Using scheme: " + scheme);
        auto op = send(progressPacket("Using scheme: " + scheme, "preparing", 0), clientId);
        co_await std::move(op);
    }

    auto udid = simulatorUDID;
    if (udid.empty()) {
        auto lookup = simulator_.bootedDevice();
        auto booted = co_await std::move(lookup);
        if (booted) {
            log("Using booted simulator: " + *booted);
            udid = *booted;
        } else {
            auto listing = simulator_.availableDevices();
            auto devices = co_await std::move(listing);
            if (devices.empty()) {
                auto op = sendError(clientId, requestId, "No iOS Simulator available");
                co_await std::move(op);
                co_return;
            }
            udid = devices.front().udid;
            {
                auto op = sendStatus(clientId, "booting");
                co_await std::move(op);
            }
            auto boot = outcomeOf([&] { return simulator_.bootIfNeeded(udid); });
            auto booted = co_await std::move(boot);
            if (booted.failure) {
                auto op = sendError(clientId, requestId, "Failed to boot simulator: " + *booted.failure);
                co_await std::move(op);
                co_return;
            }
        }
    }
    {
        auto op = send(simulatorStatus("booted", udid), clientId);
        co_await std::move(op);
    }
    {
        auto op = send(progressPacket("Building " + scheme + "...", "preparing", 0), clientId);
        co_await std::move(op);
    }

    std::weak_ptr<HotReloadService> weak = weak_from_this();
    XcodeBuildRunner::ProgressCallback progress = [weak, clientId](std::string output, std::string phase,
                                                                   int percent) -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        auto op = self->send(progressPacket(std::move(output), std::move(phase), percent), clientId);
        co_await std::move(op);
    };
    auto build = outcomeOf([&] { return buildRunner_.build(path, scheme, configuration, udid, std::move(progress)); });
    auto built = co_await std::move(build);
    if (built.failure) {
        auto op = sendError(clientId, requestId, *built.failure);
        co_await std::move(op);
        co_return;
    }
    auto& result = built.value;
    log("Build succeeded: " + result->appBundlePath + ", bundleId: " + result->appBundleId);

    {
        auto op = send(simulatorStatus("installing", udid), clientId);
        co_await std::move(op);
    }
    auto install = outcomeOf([&] { return simulator_.install(udid, result->appBundlePath); });
    auto installed = co_await std::move(install);
    if (installed.failure) {
        auto op = sendError(clientId, requestId, "Install failed: " + *installed.failure);
        co_await std::move(op);
        co_return;
    }
    {
        auto op = send(simulatorStatus("launching", udid, result->appBundleId), clientId);
        co_await std::move(op);
    }
    auto launch = outcomeOf([&] { return simulator_.launch(udid, result->appBundleId); });
    auto launched = co_await std::move(launch);
    if (launched.failure) {
        auto op = sendError(clientId, requestId, "Launch failed: " + *launched.failure);
        co_await std::move(op);
        co_return;
    }

    auto watcher =
        FileWatcher::create(clock_, fileEvents_, pool_, [weak](std::string changed) -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            auto op = self->handleFileChange(std::move(changed));
            co_await std::move(op);
        });
    fileWatcher_ = watcher;
    {
        auto op = watcher->start(path);
        co_await std::move(op);
    }
    activeSession_ = HotReloadSession{path,
                                      result->appBundlePath,
                                      scheme,
                                      configuration,
                                      udid,
                                      result->derivedDataPath,
                                      result->appBundleId,
                                      result->appBundlePath,
                                      clientId,
                                      0};
    log("Hot reload ready: watching " + path);
    {
        auto op =
            send(WSPacket(WSAction::buildComplete,
                          WSPacket::Payload{{"appBundleId", result->appBundleId}, {"simulatorUDID", udid}}, requestId),
                 clientId);
        co_await std::move(op);
    }
    auto op = sendStatus(clientId, "watching");
    co_await std::move(op);
}

asio::awaitable<void> HotReloadService::reload(std::string path) {
    if (!activeSession_) co_return;
    if (isReloading_) {
        log("Skipping " + path + " — reload in progress");
        co_return;
    }
    auto session = *activeSession_;
    auto generation = sessionGeneration_;
    auto file = fileNameOf(path);
    log("File changed: " + file);
    isReloading_ = true;
    auto began = clock_.now();
    const auto& client = session.clientId;

    {
        auto op = sendStatus(client, "compiling", file);
        co_await std::move(op);
    }
    std::weak_ptr<HotReloadService> weak = weak_from_this();
    XcodeBuildRunner::ProgressCallback progress = [weak, client](std::string output, std::string phase,
                                                                 int percent) -> asio::awaitable<void> {
        if (output.find("error:") == std::string::npos && phase != "complete" && phase != "error") co_return;
        auto self = weak.lock();
        if (!self) co_return;
        auto op = self->send(progressPacket(std::move(output), std::move(phase), percent), client);
        co_await std::move(op);
    };

    auto reload = outcomeOf([&]() -> asio::awaitable<void> {
        auto build = buildRunner_.build(session.workspacePath, session.scheme, session.configuration,
                                        session.simulatorUDID, std::move(progress));
        auto result = co_await std::move(build);
        if (!result.success) throw XcodeBuildRunner::BuildError::buildFailed("Incremental build failed");
        {
            auto op = sendStatus(client, "installing", file);
            co_await std::move(op);
        }
        {
            auto op = simulator_.install(session.simulatorUDID, result.appBundlePath);
            co_await std::move(op);
        }
        {
            auto op = sendStatus(client, "relaunching", file);
            co_await std::move(op);
        }
        {
            auto op = simulator_.runXcrun({"simctl", "terminate", session.simulatorUDID, session.appBundleId});
            co_await std::move(op);
        }
        auto launch = simulator_.launch(session.simulatorUDID, session.appBundleId);
        co_await std::move(launch);
    });
    auto reloaded = co_await std::move(reload);
    const auto& failure = reloaded.failure;
    if (failure) {
        log("Hot reload failed: " + *failure);
        auto op = send(WSPacket(WSAction::hotReloadError,
                                WSPacket::Payload{{"message", *failure}, {"file", file}, {"recoverable", "true"}}),
                       client);
        co_await std::move(op);
    } else {
        if (generation == sessionGeneration_ && activeSession_) ++activeSession_->reloadCount;
        auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - began).count();
        log("Hot reload complete: " + file + " in " + std::to_string(duration) + "ms");
        auto op =
            send(WSPacket(WSAction::hotReloadInjection, WSPacket::Payload{{"file", file},
                                                                          {"durationMs", std::to_string(duration)},
                                                                          {"classesChanged", "warm-relaunch"}}),
                 client);
        co_await std::move(op);
    }
    // A start since this reload began owns the flag now.
    if (generation == sessionGeneration_) isReloading_ = false;
    auto op = sendStatus(client, "watching");
    co_await std::move(op);
}

}  // namespace bexil::mobile
