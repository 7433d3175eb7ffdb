#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/agents/AgentPathFinder.hpp"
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
    // The session's strand is made on it; its operations and the child's
    // handlers run there.
    boost::asio::any_io_executor executor;
    // The daemon's own environment and the user's home folder.
    HostEnvironment host;
    // The agent detector, asked first where the CLI is; none skips it.
    AgentPathFinder* pathFinder = nullptr;
    // Where the session's lines go; none drops them.
    std::shared_ptr<SystemLog> systemLog;
    // The CLI lookup runs there (it may probe for seconds); none: on
    // `executor`.
    boost::asio::any_io_executor blockingExecutor = {};

    void log(const std::string& line) const {
        if (systemLog) systemLog->write(LogLevel::info, line);
    }
};

// "true" or "false", as the drivers' log lines print flags.
inline const char* flagText(bool value) { return value ? "true" : "false"; }

inline bool pathExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace bexil::agents
