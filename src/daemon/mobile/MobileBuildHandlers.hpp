#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/mobile/BuildRequests.hpp"
#include "daemon/mobile/MobileTools.hpp"

namespace bexil::mobile {

// The "build:start" and "simulator:list" handlers over the runners of the
// current daemon start. Sending and logging come in as callbacks, so the
// family sees nothing else of the daemon.
class MobileBuildHandlers final {
public:
    using Awaitable = boost::asio::awaitable<void>;

    struct Wiring {
        SendPacket sendPacket;
        LogCallback logMessage;
        std::function<std::string(std::string_view)> expandTilde;
    };

    MobileBuildHandlers(MobileTools tools, Wiring wiring);

    Awaitable handleBuildStart(std::string clientId, WSPacket packet);
    Awaitable handleSimulatorList(std::string clientId, WSPacket packet);

    // Daemon start: new runners; the old ones are dropped, not stopped.
    void createPerRunServices();
    const MobileRunners& runners() const noexcept { return runners_; }

private:
    MobileTools tools_;
    Wiring wiring_;
    MobileRunners runners_;
};

}  // namespace bexil::mobile
