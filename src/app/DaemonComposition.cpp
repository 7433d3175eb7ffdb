#include "app/DaemonComposition.hpp"

#include "daemon/agents/AgentSessionServices.hpp"
#include "daemon/agents/ClaudeCodeSession.hpp"
#include "daemon/core/RelayClient.hpp"
#include "daemon/core/RelayClientLink.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/orchestration/AgentFamily.hpp"
#include "daemon/orchestration/ClaudeTranscriptWatcher.hpp"
#include "daemon/terminal/ShellSessionRegistry.hpp"
#include "platform/BeastHttpClient.hpp"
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
    return std::make_shared<agents::AgentSessionServices>(std::move(dependencies));
}

// What the Claude family, the gateway, the MCP requests and the context
// sync work with; the context store needs the program's backend client.
struct AgentExtras {
    orchestration::AgentExtraServices services;
    std::shared_ptr<orchestration::SessionFileWatcher> watcher;
};

AgentExtras makeAgentExtras(Runtime& runtime, const DaemonEnvironment& environment,
                            const std::shared_ptr<agents::AgentSessionServices>& agents,
                            const DaemonComposition::Shared& shared) {
    AgentExtras extras;
    auto& s = extras.services;
    s.launcher = makeProcessLauncher();
    s.host = HostEnvironment::current();
    s.host.homeDirectory = environment.homeFolder.string();
    s.loopbackHttp = std::make_shared<BeastHttpClient>(runtime.actorContext().get_executor());
    auto privateInputs = makePrivateInputFactory();
    auto actors = runtime.actorContext().get_executor();
    // The registry refers to the launcher and the input factory: the
    // factory's owner rides along in the registry's deleter.
    auto* registry = new terminal::ShellSessionRegistry(
        actors, terminal::TerminalSession::Services{*s.launcher, *privateInputs, s.host, actors});
    s.registry = std::shared_ptr<terminal::ShellSessionRegistry>(
        registry, [privateInputs, launcher = s.launcher](terminal::ShellSessionRegistry* r) { delete r; });
    s.makeClaudeSession = [launcher = s.launcher, host = s.host, actors](std::string id, std::string path,
                                                                         std::optional<std::string> aiContext,
                                                                         PermissionMode mode) {
        return agents::ClaudeCodeSession::create(std::move(id), std::move(path), std::move(aiContext), mode,
                                                 agents::ClaudeCodeSession::Dependencies{actors, *launcher, host});
    };
    s.openClaw = agents->openClaw();
    s.openClawStrand = agents->openClawStrand();
    s.profileService = shared.profileService;
    if (shared.contextStore.backend && shared.contextStore.http) {
        auto proxy =
            std::make_shared<orchestration::ContextStoreProxy>(*shared.contextStore.backend, *shared.contextStore.http);
        s.contextSync = orchestration::UltraContextSync::create(actors, runtime.clock(), proxy);
        extras.watcher =
            orchestration::ClaudeTranscriptWatcher::create(actors, runtime.clock(), proxy, s.host.homeDirectory);
    } else {
        extras.watcher = std::make_shared<orchestration::NullSessionFileWatcher>();
    }
    return extras;
}

}  // namespace

DaemonServices DaemonComposition::services(Runtime& runtime, const DaemonEnvironment& environment, Shared shared) {
    DaemonServices services;
    services.backend = shared.backend ? std::move(shared.backend) : std::make_shared<SignedOutBackend>();
    services.relayClient = makeRelayLink(runtime, environment.relayURL, services.backend);
    // The agent subsystem's detection, OpenClaw and session interrupts.
    auto agentSessions = makeAgentServices(runtime, environment.homeFolder);
    services.agents = agentSessions;
    auto agentExtras = makeAgentExtras(runtime, environment, agentSessions, shared);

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
    // Nothing is known to be granted until a probe says so.
    services.permissionMonitor = std::make_shared<PollingPermissionMonitor>(runtime.mainExecutor(), runtime.clock(),
                                                                            [] { return BexilPermissions{}; });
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
    agentExtras.services.pushNotifications = services.pushNotifications;
    services.makeAgentHandlers = [agents, agentExtras](DaemonContext& context, AgentSessionBook& book) {
        return std::make_unique<orchestration::AgentFamily>(context, book, agents, agentExtras.watcher,
                                                            agentExtras.services);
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
