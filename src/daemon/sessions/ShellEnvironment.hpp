#pragma once

#include <string>

#include "platform/HostEnvironment.hpp"
#include "platform/ProcessCommand.hpp"
#include "platform/SudoAskpass.hpp"

namespace bexil::terminal {

// The home folder shells see: the user's home without a sandbox container's
// suffix, else the daemon's HOME, else the platform's home folder.
std::string shellHomeDirectory(const HostEnvironment& host);

// The tool folders of package and version managers that exist under `home`,
// then the daemon's own PATH ("/usr/bin:/bin" when it has none), joined
// with ":".
std::string shellSearchPath(const HostEnvironment& host, const std::string& home);

// The daemon's environment with HOME and PATH replaced as above.
EnvironmentMap shellEnvironment(const HostEnvironment& host);

// Points every sudo of the shell at the askpass helper: SUDO_ASKPASS, the
// helper's socket, and the folder whose `sudo` adds -A first on PATH.
void addSudoAskpass(EnvironmentMap& environment, const SudoAskpass& askpass);

}  // namespace bexil::terminal
