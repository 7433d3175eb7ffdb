#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/Application.hpp"
#include "daemon/agents/AgentDetector.hpp"
#include "daemon/core/DaemonManager.hpp"
#include "platform/DesktopShell.hpp"
#include "platform/PermissionProbe.hpp"
#include "platform/SystemLog.hpp"
#include "shared/account/ProfileService.hpp"

namespace bexil {

// The windowed program's composition root: the daemon from
// DaemonComposition, and beside it the services the windows use, each the
// one the daemon works with too.
class DesktopComposition {
public:
    struct Parts {
        std::shared_ptr<DaemonManager> daemon;
        // The account window's profile: the one the daemon announces.
        std::shared_ptr<ProfileService> profiles;
        // The onboarding's agent scan runs the daemon's detector, over the
        // daemon's process launcher, and writes to the detector's log; both
        // hold the daemon's agent services.
        std::shared_ptr<agents::AgentDetector> agentDetector;
        std::shared_ptr<SystemLog> detectorLog;
        // The onboarding reads the probes the daemon's monitor polls.
        std::shared_ptr<PermissionProbe> permissions;
        // The windows' links and relaunch, and the terminals' open-URL.
        std::shared_ptr<DesktopShell> shell;
    };

    DesktopComposition() = delete;

    // Call on the main actor; it starts nothing.
    static Parts make(Application& app, std::uint16_t lanPort, std::optional<std::string> lanAddress);
};

}  // namespace bexil
