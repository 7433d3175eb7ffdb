#include "app/DaemonComposition.hpp"

#include "daemon/agents/AgentSessionServices.hpp"
#include "daemon/core/RelayClient.hpp"
#include "daemon/core/RelayClientLink.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/orchestration/AgentFamily.hpp"
#include "daemon/orchestration/BackendPushNotificationService.hpp"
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

std::shared_ptr<agents::AgentSessionServices> makeAgentServices(Runtime& runtime,
                                                                const std::filesystem::path& homeFolder) {
    agents::AgentSessionServices::Dependencies dependencies;
    dependencies.host = HostEnvironment::current();
    dependencies.host.homeDirectory = homeFolder.string();
    dependencies.launcher = makeProcessLauncher();
    dependencies.clock = &runtime.clock();
    dependencies.detectorLog = makeSystemLog("AgentDetector");
    dependencies.blockingExecutor = runtime.blockingExecutor();
    dependencies.actorExecutor = runtime.actorContext().get_executor();
    dependencies.sessionLog = makeSystemLog("AgentSessions");
    return std::make_shared<agents::AgentSessionServices>(std::move(dependencies));
}

std::shared_ptr<orchestration::PushNotificationService> makePushNotifications(Runtime& runtime,
                                                                              std::shared_ptr<BackendClient> backend) {
    if (!backend) return std::make_shared<orchestration::NullPushNotificationService>();
    std::shared_ptr<Notifier> notifier = makeNotifier();
    auto push = orchestration::BackendPushNotificationService::create(runtime.mainExecutor(), *backend, *notifier,
                                                                      runtime.clock());
    // The service holds the notifier by reference: both go together, the
    // service first.
    return std::shared_ptr<orchestration::PushNotificationService>(
        push.get(), [push, notifier, backend](orchestration::PushNotificationService*) mutable {
            push.reset();
            notifier.reset();
            backend.reset();
        });
}

}  // namespace

DaemonServices DaemonComposition::services(Runtime& runtime, const DaemonEnvironment& environment, Shared shared) {
    DaemonServices services;
    services.backend = shared.backend ? std::move(shared.backend) : std::make_shared<SignedOutBackend>();
    services.relayClient = makeRelayLink(runtime, environment.relayURL, services.backend);
    // The agent subsystem's detection, OpenClaw, session registry and drivers.
    auto agentSessions = makeAgentServices(runtime, environment.homeFolder);
    services.agents = agentSessions;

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
    services.pushNotifications = makePushNotifications(runtime, shared.backendClient);
    // Nothing is known to be granted until a probe says so.
    services.permissionMonitor = std::make_shared<PollingPermissionMonitor>(runtime.mainExecutor(), runtime.clock(),
                                                                            [] { return BexilPermissions{}; });
    services.agentTaskService = std::move(shared.agentTaskService);
    services.profileService = std::move(shared.profileService);

    auto sudo = services.sudoPasswordManager;
    auto agents = services.agents;
    orchestration::EngineSessionServices engine;
    engine.agents = agentSessions;
    engine.push = services.pushNotifications;
    engine.tasks = services.agentTaskService;
    engine.profiles = services.profileService;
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
    services.makeAgentHandlers = [agents, engine](DaemonContext& context, AgentSessionBook& book) {
        return std::make_unique<orchestration::AgentFamily>(
            context, book, agents, std::make_shared<orchestration::NullSessionFileWatcher>(), engine);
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
