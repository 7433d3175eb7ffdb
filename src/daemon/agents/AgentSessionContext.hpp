#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/SystemLog.hpp"
#include "shared/protocol/AIEngineType.hpp"

namespace bexil::agents {

// What a JSON-RPC agent driver takes from the daemon: where its child runs,
// its clock, its strand, the daemon's environment and home folder, the
// detector's path lookup and the system log.
struct AgentSessionContext {
    ProcessLauncher* launcher = nullptr;
    Clock* clock = nullptr;
    // The session's strand: its operations and the child's handlers run here.
    boost::asio::any_io_executor executor;
    // The daemon's own environment and the user's home folder.
    HostEnvironment host;
    // The agent detector's answer for an engine type, if it found one.
    std::function<std::optional<std::string>(AIEngineType)> findPath;
    // Where the session's lines go; none drops them.
    std::shared_ptr<SystemLog> systemLog;

    void log(const std::string& line) const {
        if (systemLog) systemLog->write(LogLevel::info, line);
    }
};

}  // namespace bexil::agents
