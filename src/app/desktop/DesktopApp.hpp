#pragma once

#include <functional>
#include <memory>

#include "app/Application.hpp"
#include "daemon/core/DaemonManager.hpp"

namespace bexil::desktop {

struct DesktopOptions {
    // Builds the daemon on the main actor: the program's one composition.
    std::function<std::shared_ptr<DaemonManager>()> makeDaemon;
    // Echoes the daemon's log (its pairing link among it) to standard error.
    bool echoLog = true;
};

// True when a display can be opened for the windows.
bool hasDisplay();

// `bexil` with a display: the tray panel, onboarding, pairing, settings
// and the updater around the daemon, until the user quits. 1 when another
// instance runs.
int runDesktop(Application& app, int argc, char** argv, DesktopOptions options);

}  // namespace bexil::desktop
