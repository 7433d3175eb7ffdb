#include "app/DaemonComposition.hpp"

#include "app/PermissionReading.hpp"
#include "daemon/agents/AgentSessionServices.hpp"
#include "daemon/core/RelayClient.hpp"
#include "daemon/core/RelayClientLink.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/orchestration/AgentFamily.hpp"
#include "daemon/permissions/PollingPermissionMonitor.hpp"
#include "daemon/terminal/TerminalFamily.hpp"
#include "platform/PlatformServices.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

asio::awaitable<std::optional<std::string>> refreshedToken(std::shared_ptr<BackendAccess> backend) {
    try {
        co_return co_await backend->refreshSession();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

std::shared_ptr<RelayLink> makeRelayLink(Runtime& runtime, const std::string& relayURL,
                                         std::shared_ptr<BackendAccess> backend) {
    if (relayURL.empty()) return std::make_shared<DisconnectedRelayLink>();
    RelayClient::Options options;
    options.relayURL = relayURL;
    options.refreshSession = [backend = std::move(backend)] { return refreshedToken(backend); };
    return std::make_shared<RelayClientLink>(
        RelayClient::create(runtime.actorContext().get_executor(), runtime.clock(), std::move(options)));
}

std::shared_ptr<AgentServices> makeAgentServices(Runtime& runtime, const std::filesystem::path& homeFolder) {
    agents::AgentSessionServices::Dependencies dependencies;
    dependencies.host = HostEnvironment::current();
    dependencies.host.homeDirectory = homeFolder.string();
    dependencies.launcher = makeProcessLauncher();
    dependencies.clock = &runtime.clock();
    dependencies.detectorLog = makeSystemLog("AgentDetector");
    dependencies.blockingExecutor = runtime.blockingExecutor();
    dependencies.actorExecutor = runtime.actorContext().get_executor();
    return std::make_shared<agents::AgentSessionServices>(std::move(dependencies));
}

}  // namespace

DaemonServices DaemonComposition::services(Runtime& runtime, const DaemonEnvironment& environment, Shared shared) {
    DaemonServices services;
    services.backend = shared.backend ? std::move(shared.backend) : std::make_shared<SignedOutBackend>();
    services.relayClient = makeRelayLink(runtime, environment.relayURL, services.backend);
    // The agent subsystem's detection, OpenClaw and session interrupts.
    services.agents = makeAgentServices(runtime, environment.homeFolder);

    services.systemProbes = makeSystemProbes(environment.lanAddress);
    services.powerAssertions = makePowerAssertions();
    services.sleepWakeNotifier = makeSleepWakeNotifier();
    services.keychain = shared.keychain ? std::move(shared.keychain)
                                        : makeKeychain(environment.applicationSupport / "Bexil" / "keychain");
    services.homeFolder = environment.homeFolder;

    services.certificates = std::make_shared<TLSCertificateManager>(
        TLSCertificateManager::defaultTlsDirectory(environment.applicationSupport), environment.computerName);
    services.portReclaimer = makePortReclaimer();
    services.lanPort = environment.lanPort;

    // The subsystems that serve nothing yet.
    services.sudoPasswordManager = std::make_shared<terminal::NullSudoPasswordManager>();
    services.systemDialogDetector = std::make_shared<stream::NullSystemDialogDetector>();
    services.pushNotifications = std::make_shared<orchestration::NullPushNotificationService>();
    // The probes the onboarding reads too; they block, so they run off the main actor.
    services.permissionMonitor =
        std::make_shared<PollingPermissionMonitor>(runtime.mainExecutor(), runtime.blockingExecutor(), runtime.clock(),
                                                   permissionReader(userPermissionProbe(environment.homeFolder)));
    services.agentTaskService = std::move(shared.agentTaskService);
    services.profileService = std::move(shared.profileService);

    auto sudo = services.sudoPasswordManager;
    auto agents = services.agents;
    services.makeWorkspaceHandlers = [](DaemonContext&, AgentSessionBook&) {
        return std::make_unique<workspace::NullWorkspaceHandlers>();
    };
    services.makeStreamHandlers = [](DaemonContext&, StreamBook&) {
        return std::make_unique<stream::NullStreamHandlers>();
    };
    services.makeTerminalHandlers = [sudo](DaemonContext& context, DevServerBook& book) {
        return std::make_unique<terminal::TerminalFamily>(
            context, book, std::make_shared<terminal::EmptyTerminalSessionManager>(), sudo, nullptr);
    };
    services.makeAgentHandlers = [agents](DaemonContext& context, AgentSessionBook& book) {
        return std::make_unique<orchestration::AgentFamily>(context, book, agents,
                                                            std::make_shared<orchestration::NullSessionFileWatcher>());
    };
    services.makeMobileHandlers = [](DaemonContext&, MobileBook&) {
        return std::make_unique<mobile::NullMobileHandlers>();
    };
    return services;
}

std::shared_ptr<DaemonManager> DaemonComposition::makeDaemon(Runtime& runtime, const DaemonEnvironment& environment,
                                                             Shared shared) {
    return DaemonManager::create(runtime, services(runtime, environment, std::move(shared)));
}

}  // namespace bexil
