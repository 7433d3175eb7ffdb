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
    // The relay endpoint (the build configuration's relay URL); empty: no
    // relay link.
    std::string relayURL;
};

// The composition root of the daemon: the Linux implementations of what the
// daemon works with, for every service `services` leaves empty. The backend
// is the caller's (signed out when none is given); the relay client renews
// its token through it.
std::shared_ptr<DaemonManager> makeDaemon(Runtime& runtime, const DaemonEnvironment& environment,
                                          DaemonServices services = {});

}  // namespace bexil
