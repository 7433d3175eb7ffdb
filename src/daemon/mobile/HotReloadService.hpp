#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/mobile/FileWatcher.hpp"
#include "daemon/mobile/MobileTools.hpp"
#include "daemon/mobile/SimulatorController.hpp"
#include "daemon/mobile/XcodeBuildRunner.hpp"

namespace bexil::mobile {

// Builds an Xcode app for the simulator, installs and launches it, then
// rebuilds, reinstalls and relaunches it whenever a Swift file is saved.
// An actor: its state lives on its strand. At most one session.
class HotReloadService : public std::enable_shared_from_this<HotReloadService> {
public:
    struct HotReloadSession {
        std::string workspacePath;
        std::string projectFile;
        std::string scheme;
        std::string configuration;
        std::string simulatorUDID;
        std::string derivedDataPath;
        std::string appBundleId;
        std::string appBundlePath;
        std::string clientId;
        std::int64_t reloadCount = 0;
    };

    static std::shared_ptr<HotReloadService> create(const MobileTools& tools, SendPacket sendPacket,
                                                    LogCallback logMessage);

    // `path` has its "~" expanded already; empty scheme or udid: chosen here.
    boost::asio::awaitable<void> startSession(std::string clientId, std::string requestId, std::string path,
                                              std::string scheme, std::string simulatorUDID, std::string configuration);
    boost::asio::awaitable<void> stopSession();
    boost::asio::awaitable<void> handleFileChange(std::string path);

    // A copy of the session as it stands, for status and tests.
    boost::asio::awaitable<std::optional<HotReloadSession>> session();

private:
    HotReloadService(const MobileTools& tools, SendPacket sendPacket, LogCallback logMessage);

    boost::asio::awaitable<void> start(std::string clientId, std::string requestId, std::string path,
                                       std::string scheme, std::string simulatorUDID, std::string configuration);
    boost::asio::awaitable<void> stopNow();
    boost::asio::awaitable<void> reload(std::string path);
    boost::asio::awaitable<void> sendStatus(std::string clientId, std::string status,
                                            std::optional<std::string> file = std::nullopt);
    boost::asio::awaitable<void> sendError(std::string clientId, std::string requestId, std::string message);
    boost::asio::awaitable<void> send(WSPacket packet, std::string clientId);
    void log(const std::string& line) const;

    const SendPacket sendPacket_;
    const LogCallback logMessage_;
    Clock& clock_;
    FileEventSource& fileEvents_;
    boost::asio::any_io_executor pool_;
    boost::asio::any_io_executor strand_;
    SimulatorController simulator_;
    XcodeBuildRunner buildRunner_;
    std::shared_ptr<FileWatcher> fileWatcher_;
    std::optional<HotReloadSession> activeSession_;
    bool isReloading_ = false;
    // Raised by every stop: a reload of an ended session leaves the state of
    // a newer one alone.
    std::uint64_t sessionGeneration_ = 0;
};

}  // namespace bexil::mobile
