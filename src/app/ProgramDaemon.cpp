/*
 * Assembles the program's daemon from what the application already owns, and winds it down at
 * quit. The environment and the shared services are built separately and joined in one composition
 * call. Much of what is shared is borrowed from `app`, so the application must outlive the daemon.
 */
#include "app/ProgramDaemon.hpp"

#include "app/BackendClientAccess.hpp"
#include "platform/services/PlatformServices.hpp"
#include "shared/account/AgentTaskService.hpp"
#include "shared/account/ProfileService.hpp"

namespace bexil {

DaemonEnvironment programEnvironment(Application& app, std::uint16_t lanPort, std::optional<std::string> lanAddress) {
    return DaemonEnvironment{
        app.folders().home,   app.folders().data, makeSystemProbes()->hostName(), BexilConfig::relayURL(), lanPort,
        std::move(lanAddress)};
}

DaemonComposition::Shared programShared(Application& app) {
    auto& backend = app.backend();
    auto main = app.runtime().mainExecutor();
    DaemonComposition::Shared shared;
    shared.backend = std::make_shared<BackendClientAccess>(backend);
    shared.keychain = app.keychain();
    shared.profileService = std::make_shared<ProfileService>(main, backend, app.http(), app.clock());
    shared.agentTaskService = AgentTaskService::create(main, backend, app.clock());
    // Plain pointers into `app`: neither client is owned here, so both must stay alive while the
    // daemon can use them.
    shared.contextStore = {&backend, &app.http()};
    // The client lives as long as the program: the daemon only borrows it.
    shared.backendClient = std::shared_ptr<BackendClient>(std::shared_ptr<void>(), &backend);
    return shared;
}

std::shared_ptr<DaemonManager> makeProgramDaemon(Application& app, std::uint16_t lanPort,
                                                 std::optional<std::string> lanAddress) {
    return DaemonComposition::makeDaemon(app.runtime(), programEnvironment(app, lanPort, std::move(lanAddress)),
                                         programShared(app));
}

void quitDaemon(DaemonManager& daemon, std::function<void()> finished) {
    daemon.stop();
    // The row goes offline now, whatever the stop's own requests do.
    daemon.markOfflineOnQuit();
    // Registered last, so whenever `finished` runs, the offline mark has already been asked for
    // and the call has returned.
    daemon.whenStopFinished(std::move(finished));
}

}  // namespace bexil
