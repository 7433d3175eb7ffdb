#pragma once

#include <memory>

#include "daemon/agents/AgentSessionServices.hpp"
#include "daemon/core/families/PushNotificationService.hpp"
#include "daemon/orchestration/SessionFileWatcher.hpp"
#include "daemon/orchestration/UltraContextSync.hpp"
#include "shared/account/AgentTaskService.hpp"
#include "shared/account/ProfileService.hpp"

namespace bexil::orchestration {

// What the engine sessions of the phone work with. `agents` is required
// for sessions to exist at all; every other member may be none: no
// notices, no task rows, no profile (every engine then runs dangerous), no
// context-store mirror, no transcript watcher to tell.
struct EngineSessionServices {
    std::shared_ptr<agents::AgentSessionServices> agents;
    std::shared_ptr<PushNotificationService> push;
    std::shared_ptr<AgentTaskService> tasks;
    std::shared_ptr<ProfileService> profiles;
    std::shared_ptr<UltraContextSync> contextSync;
    std::shared_ptr<SessionFileWatcher> sessionFileWatcher;
};

}  // namespace bexil::orchestration
