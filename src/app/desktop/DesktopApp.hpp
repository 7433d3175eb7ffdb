#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/Application.hpp"
#include "shared/protocol/BexilConfig.hpp"
#include "shared/util/PropertyList.hpp"

namespace bexil::desktop {

struct DesktopOptions {
    // The LAN server's port; 0 takes a free one.
    std::uint16_t lanPort = BexilConfig::lanPort();
    // The IPv4 address phones reach this machine at, in place of the one
    // its interfaces have.
    std::optional<std::string> lanAddress;
    // Echoes the daemon's log (its pairing link among it) to standard error.
    bool echoLog = true;
    // The bundle's information (maker's site, name, version); none: the
    // main bundle's Info.plist.
    std::optional<PropertyListDictionary> info;
};

// True when a display can be opened for the windows.
bool hasDisplay();

// `bexil` with a display: the tray panel, onboarding, pairing, settings
// and the updater around the daemon, until the user quits or SIGTERM or
// SIGINT arrives; then the daemon stops and the machine is marked offline.
// Runs in the process's QApplication when one exists. 1 when another
// instance runs.
int runDesktop(Application& app, int argc, char** argv, DesktopOptions options);

}  // namespace bexil::desktop
