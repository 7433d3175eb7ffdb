#include "daemon/terminal/DevServerRequests.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

std::string expandTildeInPath(std::string_view path, std::string_view home) {
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/'))
        return std::string(home) + std::string(path.substr(1));
    return std::string(path);
}

bool isDevServerRequest(WSAction action) {
    return action == WSAction::devServerStart || action == WSAction::devServerStop ||
           action == WSAction::devServerStatus || action == WSAction::proxyDetectPorts;
}

asio::awaitable<void> dispatchDevServerRequest(
    PortMonitorService& monitor, std::string home, std::string clientId, WSPacket packet,
    std::function<asio::awaitable<void>(WSPacket packet, std::string clientId)> send) {
    auto path = packet.value("path");
    auto streamUrl = [&]() -> std::optional<std::string> {
        if (auto url = packet.value("streamUrl")) return std::string(*url);
        return std::nullopt;
    };
    switch (packet.action()) {
    case WSAction::devServerStart: {
        auto command = packet.value("command");
        if (!path || !command || command->empty()) {
            WSPacket reply(WSAction::error, WSPacket::Payload{{"message", "Missing path or command for dev server"}},
                           packet.id());
            auto op = send(std::move(reply), clientId);
            co_await std::move(op);
            co_return;
        }
        auto op = monitor.devServerStart(clientId, packet.id(), expandTildeInPath(*path, home), std::string(*command),
                                         streamUrl());
        co_await std::move(op);
        co_return;
    }
    case WSAction::devServerStop: {
        if (!path) co_return;
        auto op = monitor.devServerStop(clientId, packet.id(), expandTildeInPath(*path, home));
        co_await std::move(op);
        co_return;
    }
    case WSAction::devServerStatus: {
        if (!path) co_return;
        auto op = monitor.devServerStatus(clientId, packet.id(), expandTildeInPath(*path, home), streamUrl());
        co_await std::move(op);
        co_return;
    }
    case WSAction::proxyDetectPorts: {
        if (!path) co_return;
        auto op = monitor.detectPorts(clientId, packet.id(), expandTildeInPath(*path, home));
        co_await std::move(op);
        co_return;
    }
    default: co_return;
    }
}

}  // namespace bexil::terminal
