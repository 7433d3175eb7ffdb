#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessControl.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/ToolPaths.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil {
class FileEventSource;
}

namespace bexil::mobile {

// Sends one packet to one client; awaited, so packets leave in the order made.
using SendPacket = std::function<boost::asio::awaitable<void>(WSPacket packet, std::string clientId)>;
// One line for the daemon's debug log; not awaited.

// What the mobile builds need of the machine: the child-process launcher,
// the tools' locations, the daemon's own environment, time, file events and
// the private folder for build products. Made once in the composition root.
struct MobileTools {
    ProcessLauncher& launcher;
    Clock& clock;
    FileEventSource& fileEvents;
    HostEnvironment host;
    ToolPaths tools;
    // A private (0700) folder of ours that holds the derived-data folders.
    std::string buildCacheFolder;
    // The pool whose strands serve the runners.
    boost::asio::any_io_executor actorExecutor;
    // Reaches what is left of a child's process group once the child is gone.
    ProcessControl* processControl = nullptr;
};

// The private build cache below the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache), created 0700 and narrowed to 0700 when it
// exists; else a fresh private folder in the temporary folder; empty when
// neither can be made.
std::string preparePrivateBuildCache(const HostEnvironment& host);

// Where the simulator tool runner is: its macOS place when a program is there,
// else the first "xcrun" on the daemon's PATH (absolute folders only), else
// the macOS place, whose launch then fails as a missing tool.
ToolPaths mobileToolPaths(const HostEnvironment& host, ToolPaths base = {});

}  // namespace bexil::mobile
