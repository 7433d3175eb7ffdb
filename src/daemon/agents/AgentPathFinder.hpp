#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessLauncher.hpp"
#include "shared/protocol/AIEngineType.hpp"

namespace bexil::agents {

// Where the CLI of an engine type is installed. Blocks while it probes:
// call it from the blocking pool or a driver's own actor, never from the
// main actor.
class AgentPathFinder {
public:
    virtual ~AgentPathFinder() = default;
    virtual std::optional<std::string> findPath(AIEngineType type) = 0;
    // What the variables `names` hold in the user's login shell, which reads
    // the profile a desktop session does not; an unset one is left out.
    virtual EnvironmentMap loginShellVariables(const std::vector<std::string>& /*names*/) { return {}; }
    // The PATH the CLIs are looked for on; none for a finder without one.
    virtual std::optional<std::string> detectionPath() { return std::nullopt; }
};

// The launch error of a CLI the lookup found nowhere.
inline LaunchError notInstalledError(AIEngineType type) {
    std::string name(displayName(type));
    return LaunchError(name, ENOENT,
                       name +
                           " is not installed: its CLI is in none of the usual folders, the tool managers' "
                           "folders or the login shell's PATH");
}

}  // namespace bexil::agents
