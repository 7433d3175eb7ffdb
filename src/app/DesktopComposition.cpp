#include "app/DesktopComposition.hpp"

#include "app/DaemonComposition.hpp"
#include "app/PermissionReading.hpp"
#include "app/ProgramDaemon.hpp"
#include "daemon/agents/AgentSessionServices.hpp"
#include "platform/services/PlatformServices.hpp"

namespace bexil {

DesktopComposition::Parts DesktopComposition::make(Application& app, std::uint16_t lanPort,
                                                   std::optional<std::string> lanAddress) {
    Parts parts;
    parts.permissions = userPermissionProbe(app.folders().home);
    parts.shell = makeDesktopShell();
    auto shared = programShared(app);
    shared.permissionProbe = parts.permissions;
    shared.desktopShell = parts.shell;
    parts.profiles = shared.profileService;
    auto environment = programEnvironment(app, lanPort, std::move(lanAddress));
    auto services = DaemonComposition::services(app.runtime(), environment, std::move(shared));
    // The composition builds the agent subsystem as this class.
    auto agents = std::dynamic_pointer_cast<agents::AgentSessionServices>(services.agents);
    parts.agentDetector = std::shared_ptr<agents::AgentDetector>(agents, &agents->detector());
    parts.detectorLog = std::shared_ptr<SystemLog>(agents, &agents->detectorLog());
    parts.daemon = DaemonManager::create(app.runtime(), std::move(services));
    return parts;
}

}  // namespace bexil
