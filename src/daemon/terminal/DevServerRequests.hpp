#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/terminal/PortMonitorService.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::terminal {

// A leading "~" (alone or before "/") replaced by the home folder.
std::string expandTildeInPath(std::string_view path, std::string_view home);

// Whether the action is one of the dev-server requests below.
bool isDevServerRequest(WSAction action);

// The dispatcher's part of "devserver:start", "devserver:stop",
// "devserver:status" and "proxy:detect_ports": checks the payload, expands
// "~" in the path and waits for the port monitor, which answers itself. A
// start without path or command is answered with an error through `send`;
// the others without a path are dropped.
boost::asio::awaitable<void> dispatchDevServerRequest(
    PortMonitorService& monitor, std::string home, std::string clientId, WSPacket packet,
    std::function<boost::asio::awaitable<void>(WSPacket packet, std::string clientId)> send);

}  // namespace bexil::terminal
