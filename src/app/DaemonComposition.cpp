#include "app/DaemonComposition.hpp"

#include "app/PermissionReading.hpp"
#include "daemon/agents/AgentSessionServices.hpp"
#include "daemon/agents/ClaudeCodeSession.hpp"
#include "daemon/core/ChildRunner.hpp"
#include "daemon/core/RelayClient.hpp"
#include "daemon/core/RelayClientLink.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/TokenChecks.hpp"
#include "daemon/mobile/MobileFamily.hpp"
#include "daemon/orchestration/AgentFamily.hpp"
#include "daemon/orchestration/BackendPushNotificationService.hpp"
#include "daemon/orchestration/ClaudeTranscriptWatcher.hpp"
#include "daemon/sessions/AgentSessionBook.hpp"
#include "daemon/sessions/ShellSessionRegistry.hpp"
#include "daemon/permissions/PollingPermissionMonitor.hpp"
#include "daemon/stream/PollingSystemDialogDetector.hpp"
#include "daemon/stream/StreamFamily.hpp"
#include "daemon/terminal/TerminalFamily.hpp"
#include "daemon/workspace/AgentDrivers.hpp"
#include "daemon/workspace/WorkspaceFamily.hpp"
#include "platform/BeastHttpClient.hpp"
#include "platform/MainBundle.hpp"
#include "platform/services/PlatformServices.hpp"
#include "platform/SudoAskpass.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

// The session's access token, renewed only when it is near its expiry: a
// relay that keeps dropping the link must not cost a renewal per attempt.
asio::awaitable<std::optional<std::string>> currentToken(std::shared_ptr<BackendAccess> backend) {
    auto session = co_await backend->currentSession();
    if (!session) co_return std::nullopt;
    co_return session->accessToken;
}

std::shared_ptr<RelayLink> makeRelayLink(Runtime& runtime, const std::string& relayURL,
                                         std::shared_ptr<BackendAccess> backend) {
    if (relayURL.empty()) return std::make_shared<DisconnectedRelayLink>();
    RelayClient::Options options;
    options.relayURL = relayURL;
    options.refreshSession = [backend = std::move(backend)] { return currentToken(backend); };
    // On the main actor's thread, beside the dispatcher it feeds: a relay
    // packet is opened, handled and answered without waking another thread.
    return std::make_shared<RelayClientLink>(
        RelayClient::create(runtime.mainExecutor(), runtime.clock(), std::move(options)));
}

// What every subsystem starts children and reaches loopback with: one of
// each serves them all. Every child goes through the one runner.
struct ProcessServices {
    explicit ProcessServices(Clock& clock)
        : children(std::make_shared<ChildRunner>(makeProcessLauncher(), clock)), launcher(children) {}
    std::shared_ptr<ChildRunner> children;
    std::shared_ptr<ProcessLauncher> launcher;
    std::shared_ptr<ProcessControl> control = makeProcessControl();
    std::shared_ptr<HttpClient> loopbackHttp;
};

HostEnvironment hostEnvironment(const std::filesystem::path& homeFolder) {
    HostEnvironment host = HostEnvironment::current();
    host.homeDirectory = homeFolder.string();
    return host;
}

std::shared_ptr<agents::AgentSessionServices> makeAgentServices(Runtime& runtime, const HostEnvironment& host,
                                                                const ProcessServices& processes) {
    agents::AgentSessionServices::Dependencies dependencies;
    dependencies.host = host;
    dependencies.launcher = processes.launcher;
    dependencies.clock = &runtime.clock();
    dependencies.detectorLog = makeSystemLog("AgentDetector");
    dependencies.blockingExecutor = runtime.blockingExecutor();
    dependencies.actorExecutor = runtime.actorContext().get_executor();
    dependencies.sessionLog = makeSystemLog("AgentSessions");
    return std::make_shared<agents::AgentSessionServices>(std::move(dependencies));
}

// The shells, sudo broker, dev servers and developer tools, one set per
// daemon object; their sessions live in one registry.
std::shared_ptr<terminal::TerminalServices> makeTerminalServices(Runtime& runtime, const HostEnvironment& host,
                                                                 const ProcessServices& processes,
                                                                 std::shared_ptr<DesktopShell> desktop) {
    terminal::TerminalServices::Platform platform;
    platform.launcher = processes.launcher;
    platform.processes = processes.control;
    platform.host = makeHostStatistics();
    platform.privateInputs = makePrivateInputFactory();
    platform.http = processes.loopbackHttp;
    platform.listeningSockets = makeListeningSocketTable();
    platform.blockingExecutor = runtime.blockingExecutor();
    platform.clock = &runtime.clock();
    platform.executor = runtime.actorContext().get_executor();
    platform.environment = host;
    // sudo runs bexil-askpass from beside this program for the password.
    auto program = MainBundle::executablePath();
    if (program) {
        SudoAskpass::Options askpass;
        askpass.helperPath = (program->parent_path() / "bexil-askpass").string();
        askpass.sudoPath = platform.sudo.sudoPath;
        auto executor = platform.executor;
        platform.startAskpass = [askpass, executor](SudoAskpass::Handler handler,
                                                    SudoAskpass::Forget forget) -> std::shared_ptr<SudoAskpass> {
            if (!std::filesystem::exists(askpass.helperPath)) return nullptr;
            try {
                return startSudoAskpass(executor, askpass, std::move(handler), std::move(forget));
            } catch (const std::exception&) {
                return nullptr;
            }
        };
    }
    if (!desktop) desktop = makeDesktopShell();
    platform.openUrl = [desktop](std::string url) { desktop->openURL(url); };
    return terminal::TerminalServices::create(std::move(platform));
}

// The mobile builds run Xcode's tools, or stand-ins of them on PATH.
mobile::MobileFamily::Dependencies makeMobileDependencies(Runtime& runtime, const HostEnvironment& host,
                                                          const ProcessServices& processes) {
    mobile::MobileFamily::Dependencies dependencies;
    dependencies.host = host;
    dependencies.tools = mobile::mobileToolPaths(dependencies.host);
    dependencies.launcher = processes.launcher;
    dependencies.fileEvents = makeFileEventSource(runtime.clock());
    dependencies.processControl = processes.control;
    return dependencies;
}

stream::StreamPlatform makeStreamPlatform(std::shared_ptr<ProcessLauncher> launcher) {
    stream::StreamPlatform platform;
    platform.screenServer = makeScreenServer();
    platform.jpeg = makeJpegEncoder();
    platform.compressor = makeVideoCompressor();
    platform.input = makeInputEventPoster();
    platform.opener = makeDesktopOpener();
    platform.launcher = std::move(launcher);
    platform.captureLog = makeSystemLog("ScreenCapture");
    return platform;
}

std::shared_ptr<SystemDialogDetector> makeDialogDetector(Runtime& runtime) {
    auto log = std::shared_ptr<SystemLog>(makeSystemLog("SystemDialogDetector"));
    // The clock is the runtime's, which outlives the daemon.
    std::shared_ptr<Clock> clock(std::shared_ptr<Clock>(), &runtime.clock());
    return std::make_shared<stream::PollingSystemDialogDetector>(
        makeAccessibilityTree(), clock, runtime.mainExecutor(),
        [log](const std::string& line) { log->write(LogLevel::info, line); });
}

// The agent drivers run on the daemon's actor pool and find their CLIs
// through the agent detector.
std::unique_ptr<workspace::WorkspaceFamily> makeWorkspaceFamily(DaemonContext& context,
                                                                std::shared_ptr<AgentSessionBook> book,
                                                                workspace::WorkspaceFamily::Dependencies deps,
                                                                std::shared_ptr<agents::AgentSessionServices> agents) {
    workspace::AgentDriverDependencies drivers;
    drivers.launcher = deps.launcher;
    drivers.pathFinder = std::shared_ptr<agents::AgentPathFinder>(agents, &agents->detector());
    drivers.clock = &context.clock();
    drivers.executor = context.actorExecutor();
    drivers.blocking = context.blockingExecutor();
    drivers.host = deps.host;
    drivers.tools = deps.tools;
    drivers.systemLog = makeSystemLog("AgentSession");
    deps.makeEngine = workspace::makeAgentDrivers(std::move(drivers));
    // The wizard finds gh where the other tools are found: the login
    // shell's PATH after the usual folders.
    deps.findOnLoginPath = [agents](std::string name) { return agents->detector().resolveViaLoginShell(name); };
    return std::make_unique<workspace::WorkspaceFamily>(context, std::move(book), std::move(deps));
}

// What the Claude family, the gateway, the MCP requests and the context
// sync work with; the context store needs the program's backend client.
struct AgentExtras {
    orchestration::AgentExtraServices services;
    std::shared_ptr<orchestration::SessionFileWatcher> watcher;
};

AgentExtras makeAgentExtras(Runtime& runtime, const HostEnvironment& host, const ProcessServices& processes,
                            const std::shared_ptr<agents::AgentSessionServices>& agents,
                            const DaemonComposition::Shared& shared) {
    AgentExtras extras;
    auto& s = extras.services;
    s.launcher = processes.launcher;
    s.host = host;
    s.loopbackHttp = processes.loopbackHttp;
    s.registry = agents->registry();
    auto actors = runtime.actorContext().get_executor();
    // Both Claude families make their drivers the one way.
    s.makeClaudeSession = [agents](std::string id, std::string path, std::optional<std::string> aiContext,
                                   PermissionMode mode) {
        return agents->makeClaudeSession(std::move(id), std::move(path), std::move(aiContext), mode);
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

std::shared_ptr<PushNotificationService> makePushNotifications(Runtime& runtime, std::shared_ptr<BackendClient> backend,
                                                               std::string computerName) {
    if (!backend) return std::make_shared<NullPushNotificationService>();
    std::shared_ptr<Notifier> notifier = makeNotifier();
    auto push = orchestration::BackendPushNotificationService::create(runtime.mainExecutor(), *backend, *notifier,
                                                                      runtime.clock(), std::move(computerName));
    // The service holds the notifier by reference: both go together, the
    // service first.
    return std::shared_ptr<PushNotificationService>(push.get(),
                                                    [push, notifier, backend](PushNotificationService*) mutable {
                                                        push.reset();
                                                        notifier.reset();
                                                        backend.reset();
                                                    });
}

}  // namespace

DaemonServices DaemonComposition::services(Runtime& runtime, const DaemonEnvironment& environment, Shared shared) {
    DaemonServices services;
    // Every token the daemon reads of its own session is noted, the relay
    // link's renewals included: none of them may prove a relay phone.
    services.backend =
        OwnSessionsBackend::wrap(shared.backend ? std::move(shared.backend) : std::make_shared<SignedOutBackend>());
    services.relayClient = makeRelayLink(runtime, environment.relayURL, services.backend);
    // The agent subsystem's detection, OpenClaw, session registry and drivers.
    // The environment the daemon's children start from, read once.
    const HostEnvironment host = hostEnvironment(environment.homeFolder);
    ProcessServices processes(runtime.clock());
    services.children = processes.children;
    processes.loopbackHttp = std::make_shared<BeastHttpClient>(runtime.actorContext().get_executor());
    auto agentSessions = makeAgentServices(runtime, host, processes);
    services.agents = agentSessions;
    // One registry of long-lived shells, shared by the terminal and
    // workspace families; the agent sessions are in the agents' registry.
    auto terminals = makeTerminalServices(runtime, host, processes, shared.desktopShell);
    auto agentExtras = makeAgentExtras(runtime, host, processes, agentSessions, shared);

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

    services.sudoPasswordManager = terminals->passwordManager();
    services.systemDialogDetector = makeDialogDetector(runtime);
    services.pushNotifications = makePushNotifications(runtime, shared.backendClient, environment.computerName);
    // The probes the onboarding reads too; they block, so they run off the main actor.
    services.permissionMonitor = std::make_shared<PollingPermissionMonitor>(
        runtime.mainExecutor(), runtime.blockingExecutor(), runtime.clock(),
        permissionReader(shared.permissionProbe ? shared.permissionProbe
                                                : userPermissionProbe(environment.homeFolder)));
    services.agentTaskService = std::move(shared.agentTaskService);
    services.profileService = std::move(shared.profileService);

    auto agents = services.agents;
    orchestration::EngineSessionServices engine;
    engine.agents = agentSessions;
    engine.push = services.pushNotifications;
    engine.tasks = services.agentTaskService;
    engine.profiles = services.profileService;
    // The phone's sessions go to the same context store as the transcripts,
    // and the watcher leaves the Claude sessions they run to them.
    engine.contextSync = agentExtras.services.contextSync;
    engine.sessionFileWatcher = agentExtras.watcher;
    workspace::WorkspaceFamily::Dependencies workspaceDeps;
    workspaceDeps.registry = terminals->registry();
    workspaceDeps.agentSessions = agentSessions->registry();
    workspaceDeps.launcher = processes.launcher;
    workspaceDeps.sudo = services.sudoPasswordManager;
    workspaceDeps.notifications = services.pushNotifications;
    workspaceDeps.backend = services.backend;
    workspaceDeps.agentTasks = services.agentTaskService;
    workspaceDeps.profiles = services.profileService;
    workspaceDeps.host = host;
    // The agent and workspace families keep the agent sessions in one book.
    auto agentSessionBook = std::make_shared<AgentSessionBook>();
    services.families.push_back({"workspace", [workspaceDeps, agentSessions, agentSessionBook](DaemonContext& context) {
                                     return makeWorkspaceFamily(context, agentSessionBook, workspaceDeps,
                                                                agentSessions);
                                 }});
    services.families.push_back(
        {"stream", [launcher = processes.launcher,
                    browser = makeBrowserControl(environment.homeFolder, environment.applicationSupport / "Bexil" /
                                                                             "Chromium")](DaemonContext& context) {
             auto platform = makeStreamPlatform(launcher);
             platform.browser = browser;
             return std::make_unique<stream::StreamFamily>(context, std::move(platform));
         }});
    services.families.push_back({"terminal", [terminals](DaemonContext& context) {
                                     return std::make_unique<terminal::TerminalFamily>(context, terminals);
                                 }});
    agentExtras.services.pushNotifications = services.pushNotifications;
    services.families.push_back({"agents", [agents, agentExtras, engine, agentSessionBook](DaemonContext& context) {
                                     return std::make_unique<orchestration::AgentFamily>(context, agentSessionBook,
                                                                                         agents, agentExtras.watcher,
                                                                                         agentExtras.services, engine);
                                 }});
    services.families.push_back(
        {"mobile", [mobile = makeMobileDependencies(runtime, host, processes)](DaemonContext& context) {
             return std::make_unique<mobile::MobileFamily>(context, mobile);
         }});
    return services;
}

std::shared_ptr<DaemonManager> DaemonComposition::makeDaemon(Runtime& runtime, const DaemonEnvironment& environment,
                                                             Shared shared) {
    return DaemonManager::create(runtime, services(runtime, environment, std::move(shared)));
}

}  // namespace bexil
