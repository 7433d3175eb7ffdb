/*
 * Turns a build-start packet into either an immediate reply or a run on the current runners, and
 * answers a device-list request by asking the simulator tool. The constructor makes the first set
 * of runners, and createPerRunServices swaps in a new set at a later daemon start. Replies and log
 * lines leave through the callbacks in wiring_.
 */
#include "daemon/mobile/MobileBuildHandlers.hpp"

#include <variant>

#include "daemon/mobile/ExpoAppRunner.hpp"
#include "daemon/mobile/FlutterAppRunner.hpp"
#include "daemon/mobile/HotReloadService.hpp"
#include "daemon/mobile/SimulatorController.hpp"

namespace bexil::mobile {

MobileBuildHandlers::MobileBuildHandlers(MobileTools tools, Wiring wiring)
    : tools_(std::move(tools)), wiring_(std::move(wiring)) {
    createPerRunServices();
}

void MobileBuildHandlers::createPerRunServices() {
    runners_.hotReloadService = HotReloadService::create(tools_, wiring_.sendPacket, wiring_.logMessage);
    runners_.expoRunner = std::make_shared<ExpoAppRunner>(tools_, wiring_.sendPacket, wiring_.logMessage);
    runners_.flutterRunner = std::make_shared<FlutterAppRunner>(tools_, wiring_.sendPacket, wiring_.logMessage);
}

MobileBuildHandlers::Awaitable MobileBuildHandlers::handleBuildStart(std::string clientId, WSPacket packet) {
    if (wiring_.logMessage) wiring_.logMessage(buildStartLogLine(packet));
    auto read = readBuildStart(packet, wiring_.expandTilde);
    // A packet in the result means the request ends here with that answer; otherwise the variant
    // holds the BuildStartRequest to run.
    if (auto* reply = std::get_if<WSPacket>(&read)) {
        auto op = wiring_.sendPacket(*reply, clientId);
        co_await std::move(op);
        co_return;
    }
    // The copied shared pointers keep this run's runners alive if createPerRunServices replaces
    // runners_ while the build is suspended.
    auto runners = runners_;
    auto op =
        startBuild(std::move(runners), std::move(clientId), packet.id(), std::get<BuildStartRequest>(std::move(read)));
    co_await std::move(op);
}

MobileBuildHandlers::Awaitable MobileBuildHandlers::handleSimulatorList(std::string clientId, WSPacket packet) {
    SimulatorController simulator(tools_.launcher, tools_.clock, tools_.tools.xcrun, tools_.host.variables);
    auto listing = simulator.availableDevices();
    auto devices = co_await std::move(listing);
    auto op = wiring_.sendPacket(simulatorListReply(devices, packet.id()), clientId);
    co_await std::move(op);
}

}  // namespace bexil::mobile
