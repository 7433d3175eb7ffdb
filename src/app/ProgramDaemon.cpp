#include "app/ProgramDaemon.hpp"

#include "app/BackendClientAccess.hpp"
#include "app/DaemonComposition.hpp"
#include "platform/services/PlatformServices.hpp"
#include "shared/account/AgentTaskService.hpp"
#include "shared/account/ProfileService.hpp"

namespace bexil {

std::shared_ptr<DaemonManager> makeProgramDaemon(Application& app, std::uint16_t lanPort,
                                                 std::optional<std::string> lanAddress) {
    auto& backend = app.backend();
    auto main = app.runtime().mainExecutor();
    DaemonEnvironment environment{
        app.folders().home,   app.folders().data, makeSystemProbes()->hostName(), BexilConfig::relayURL(), lanPort,
        std::move(lanAddress)};
    DaemonComposition::Shared shared;
    shared.backend = std::make_shared<BackendClientAccess>(backend);
    shared.keychain = app.keychain();
    shared.profileService = std::make_shared<ProfileService>(main, backend, app.http(), app.clock());
    shared.agentTaskService = AgentTaskService::create(main, backend, app.clock());
    shared.contextStore = {&backend, &app.http()};
    // The client lives as long as the program: the daemon only borrows it.
    shared.backendClient = std::shared_ptr<BackendClient>(std::shared_ptr<void>(), &backend);
    return DaemonComposition::makeDaemon(app.runtime(), environment, std::move(shared));
}

}  // namespace bexil
