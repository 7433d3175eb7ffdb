#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "daemon/mobile/BuildRequests.hpp"
#include "daemon/core/families/MobileHandlers.hpp"
#include "daemon/mobile/MobileTools.hpp"

namespace bexil::mobile {

// The "build:start" and "simulator:list" handlers over the runners of the
// current daemon start. Sending and logging come in as callbacks, so the
// family sees nothing else of the daemon.
class MobileBuildHandlers final : public MobileHandlers {
public:
    struct Wiring {
        SendPacket sendPacket;
        LogMessage logMessage;
        std::function<std::string(std::string_view)> expandTilde;
    };

    MobileBuildHandlers(MobileTools tools, Wiring wiring);

    Awaitable handleBuildStart(std::string clientId, WSPacket packet) override;
    Awaitable handleSimulatorList(std::string clientId, WSPacket packet) override;

    // Daemon start: new runners; the old ones are dropped, not stopped.
    void createPerRunServices() override;
    const MobileRunners& runners() const noexcept { return runners_; }

private:
    MobileTools tools_;
    Wiring wiring_;
    MobileRunners runners_;
};

}  // namespace bexil::mobile
