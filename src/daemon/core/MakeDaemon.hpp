#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "daemon/core/DaemonManager.hpp"

namespace bexil {

// Where the daemon lives on this machine.
struct DaemonEnvironment {
    std::filesystem::path homeFolder;
    // $XDG_DATA_HOME, the folder that holds "Bexil/".
    std::filesystem::path applicationSupport;
    // The user-visible name of the computer, for the TLS certificate.
    std::string computerName;
};

// The composition root of the daemon: the Linux implementations of what the
// daemon works with, for every service `services` leaves empty.
std::shared_ptr<DaemonManager> makeDaemon(Runtime& runtime, const DaemonEnvironment& environment,
                                          DaemonServices services = {});

}  // namespace bexil
