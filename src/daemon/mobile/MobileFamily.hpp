#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/mobile/MobileBook.hpp"
#include "daemon/core/families/Family.hpp"
#include "daemon/mobile/MobileBuildHandlers.hpp"

namespace bexil::mobile {

// The mobile builds as a family of the daemon: "build:start" and
// "simulator:list", with the runners of each daemon start kept in its book.
// Packets leave through the daemon's send on the main actor, to the client
// the runner names; log lines through the daemon's debug log.
class MobileFamily final : public Family {
public:
    struct Dependencies {
        std::shared_ptr<ProcessLauncher> launcher;
        std::shared_ptr<FileEventSource> fileEvents;
        std::shared_ptr<ProcessControl> processControl;
        HostEnvironment host;
        ToolPaths tools;
        // The runners' waits; the daemon's clock when none is given.
        std::shared_ptr<Clock> clock;
    };

    MobileFamily(DaemonContext& context, Dependencies dependencies);

    PacketRoutes routes() override;
    // Daemon start: the hot-reload service and the Expo and Flutter runners
    // of this run, replacing those of an earlier one.
    Awaitable onStart() override;
    void createPerRunServices();

    const MobileBook& book() const noexcept { return book_; }

    // The private folder the build products go to, once made.
    const std::string& buildCacheFolder() const noexcept { return buildCacheFolder_; }

private:
    Awaitable handleBuildStart(std::string clientId, WSPacket packet);
    Awaitable handleSimulatorList(std::string clientId, WSPacket packet);
    MobileTools tools(DaemonContext& context);
    MobileBuildHandlers& handlers();
    void fillBook();

    DaemonContext& context_;
    MobileBook book_;
    Dependencies dependencies_;
    std::string buildCacheFolder_;
    // What the runners' callbacks send and log through.
    std::weak_ptr<DaemonContext> daemon_;
    std::optional<MobileBuildHandlers> handlers_;
};

}  // namespace bexil::mobile
