#include "daemon/mobile/BuildRequests.hpp"

#include <boost/json.hpp>

#include "daemon/mobile/ExpoAppRunner.hpp"
#include "daemon/mobile/FlutterAppRunner.hpp"
#include "daemon/mobile/HotReloadService.hpp"
#include "shared/util/UnicodeText.hpp"

namespace bexil::mobile {

namespace {

std::string valueOr(const WSPacket& packet, std::string_view key, std::string_view fallback) {
    auto v = packet.value(key);
    return std::string(v ? *v : fallback);
}

}  // namespace

std::string buildStartLogLine(const WSPacket& request) {
    return "[HotReload] handleBuildStart received: path=" + valueOr(request, "path", "nil") +
           " scheme=" + valueOr(request, "scheme", "nil") + " runner=" + valueOr(request, "runner", "nil");
}

std::variant<BuildStartRequest, WSPacket> readBuildStart(
    const WSPacket& request, const std::function<std::string(std::string_view)>& expandTilde) {
    auto path = request.value("path");
    if (!path) return WSPacket(WSAction::buildError, WSPacket::Payload{{"message", "Missing path"}}, request.id());
    BuildStartRequest out;
    out.path = (!path->empty() && path->front() == '~') ? expandTilde(*path) : std::string(*path);
    out.runner = valueOr(request, "runner", "xcode");
    out.scheme = valueOr(request, "scheme", "");
    out.simulatorUDID = valueOr(request, "simulatorUDID", "");
    out.configuration = valueOr(request, "configuration", "Debug");
    return out;
}

BuildRunnerKind runnerFor(std::string_view runner) {
    if (runner == "expo") return BuildRunnerKind::expo;
    if (runner == "flutter") return BuildRunnerKind::flutter;
    return BuildRunnerKind::xcode;
}

WSPacket simulatorListReply(const std::vector<SimulatorDevice>& devices, const std::string& requestId) {
    boost::json::array array;
    for (const auto& d : devices) array.push_back(d.toJson());
    auto text = boost::json::serialize(array);
    if (!isValidUtf8(text)) text = "[]";
    return WSPacket(WSAction::simulatorListResult, WSPacket::Payload{{"devices", text}}, requestId);
}

boost::asio::awaitable<void> startBuild(MobileRunners runners, std::string clientId, std::string requestId,
                                        BuildStartRequest request) {
    switch (runnerFor(request.runner)) {
    case BuildRunnerKind::expo: {
        auto op = runners.expoRunner->run(std::move(clientId), std::move(requestId), std::move(request.path),
                                          std::move(request.simulatorUDID));
        co_await std::move(op);
        break;
    }
    case BuildRunnerKind::flutter: {
        auto op = runners.flutterRunner->run(std::move(clientId), std::move(requestId), std::move(request.path),
                                             std::move(request.simulatorUDID));
        co_await std::move(op);
        break;
    }
    case BuildRunnerKind::xcode: {
        auto op = runners.hotReloadService->startSession(
            std::move(clientId), std::move(requestId), std::move(request.path), std::move(request.scheme),
            std::move(request.simulatorUDID), std::move(request.configuration));
        co_await std::move(op);
        break;
    }
    }
}

}  // namespace bexil::mobile
