#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared/protocol/SimulatorDevice.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::mobile {

class HotReloadService;
class ExpoAppRunner;
class FlutterAppRunner;

// A "build:start" request with its defaults filled in.
struct BuildStartRequest {
    std::string path;  // "~" expanded
    std::string runner;
    std::string scheme;
    std::string simulatorUDID;
    std::string configuration;
};

enum class BuildRunnerKind { xcode, expo, flutter };

// The debug line of every "build:start", written before any check.
std::string buildStartLogLine(const WSPacket& request);
// The request, or the "Missing path" reply to send instead.
std::variant<BuildStartRequest, WSPacket> readBuildStart(
    const WSPacket& request, const std::function<std::string(std::string_view)>& expandTilde);
// Exact, case-sensitive names; anything else is the Xcode service.
BuildRunnerKind runnerFor(std::string_view runner);
// "simulator:list_result" with the devices as a compact JSON array.
WSPacket simulatorListReply(const std::vector<SimulatorDevice>& devices, const std::string& requestId);

// The three runners of one daemon start.
struct MobileRunners {
    std::shared_ptr<HotReloadService> hotReloadService;
    std::shared_ptr<ExpoAppRunner> expoRunner;
    std::shared_ptr<FlutterAppRunner> flutterRunner;
};

// Hands the request to its runner and returns when the runner's run does.
boost::asio::awaitable<void> startBuild(MobileRunners runners, std::string clientId, std::string requestId,
                                        BuildStartRequest request);

}  // namespace bexil::mobile
