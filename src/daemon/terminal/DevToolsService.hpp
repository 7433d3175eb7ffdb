#pragma once

#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/terminal/DevToolsReplies.hpp"
#include "platform/Clock.hpp"
#include "platform/HostStatistics.hpp"
#include "platform/ProcessControl.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/ToolPaths.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::terminal {

// The developer views of this machine: resources, processes, TCP ports and
// ending one process. Each request gives at most one reply; nothing from a
// request reaches a tool's command line. Lives as long as the daemon object,
// so the CPU load is measured since the previous request of any client.
class DevToolsService {
public:
    struct Services {
        ProcessLauncher& launcher;
        ProcessControl& processes;
        HostStatistics& host;
        Clock& clock;
        ToolPaths tools;
        std::string homeDirectory;
        std::string ps = "/bin/ps";
    };

    explicit DevToolsService(Services services);

    // Not reentrant with itself: callers run on one executor.
    boost::asio::awaitable<WSPacket> systemResources(WSPacket request);
    boost::asio::awaitable<std::optional<WSPacket>> processList(WSPacket request);
    boost::asio::awaitable<std::optional<WSPacket>> portsList(WSPacket request);
    boost::asio::awaitable<WSPacket> processKill(WSPacket request);

    // The PIDs (as lsof writes them) working in the folder or below it.
    boost::asio::awaitable<std::set<std::string>> pidsForWorkspace(std::string path);

private:
    boost::asio::awaitable<ToolOutput> run(std::string executable, std::vector<std::string> arguments);
    boost::asio::awaitable<std::optional<std::set<std::string>>> filterFor(const WSPacket& request);

    Services services_;
    std::optional<CpuTicks> previousCPUTicks_;
};

}  // namespace bexil::terminal
