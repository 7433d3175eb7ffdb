#pragma once

#include <optional>
#include <string>

#include "platform/ProcessCommand.hpp"

namespace bexil {

// What a child's environment is built from: the daemon's own variables and
// the user's home folder. Taken once in the composition root; tests give
// their own, with a temporary HOME.
struct HostEnvironment {
    EnvironmentMap variables;
    // The user's home folder as the platform reports it.
    std::string homeDirectory;

    std::optional<std::string> variable(const std::string& name) const;

    // The daemon's environment now; the home folder is HOME, else the
    // account's home from the user database.
    static HostEnvironment current();
};

}  // namespace bexil
