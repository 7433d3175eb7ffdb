#include "daemon/core/DaemonManager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/E2ECrypto.hpp"
#include "daemon/core/MachineKeyStore.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "platform/ManualSleepWakeNotifier.hpp"
#include "platform/MemoryKeychain.hpp"
#include "platform/RecordingPowerAssertions.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

template <class T, class Default>
std::shared_ptr<T> orDefault(std::shared_ptr<T> given, Default&& make) {
    return given ? std::move(given) : make();
}

template <class T, class Null>
std::unique_ptr<T> makeFamily(const std::function<std::unique_ptr<T>(DaemonManager&)>& factory, DaemonManager& daemon) {
    if (factory)
        if (auto family = factory(daemon)) return family;
    return std::make_unique<Null>();
}

// A machine that reports nothing about itself: registration is skipped.
class UnknownSystemProbes final : public SystemProbes {
public:
    std::string hostName() const override { return {}; }
    std::optional<std::string> localIPAddress() const override { return std::nullopt; }
    std::optional<std::string> hardwareUUID() const override { return std::nullopt; }
    std::optional<std::string> machineModelDescription() const override { return std::nullopt; }
};

std::shared_ptr<SleepWakeNotifier> silentSleepWakeNotifier() {
    auto notifier = std::make_shared<ManualSleepWakeNotifier>();
    notifier->setAvailable(false);
    return notifier;
}

}  // namespace

std::shared_ptr<DaemonManager> DaemonManager::create(Runtime& runtime, DaemonServices services) {
    auto daemon = std::make_shared<DaemonManager>(PrivateTag{}, runtime, std::move(services));
    // The families are made once the daemon they answer through exists.
    return daemon;
}

DaemonManager::DaemonManager(PrivateTag, Runtime& runtime, DaemonServices services)
    : runtime_(runtime),
      terminalManager_(orDefault(std::move(services.terminalManager),
                                 [] { return std::make_shared<terminal::EmptyTerminalSessionManager>(); })),
      screenCapture_(std::move(services.screenCapture)),
      agents_(orDefault(std::move(services.agents), [] { return std::make_shared<NoAgentServices>(); })),
      remoteInput_(orDefault(std::move(services.remoteInput),
                             [] { return std::make_shared<stream::NullRemoteInputService>(); })),
      relayClient_(
          orDefault(std::move(services.relayClient), [] { return std::make_shared<DisconnectedRelayLink>(); })),
      e2e_(std::make_shared<E2ECrypto>()),
      relayE2E_(std::make_shared<E2ECrypto>()),
      systemDialogDetector_(orDefault(std::move(services.systemDialogDetector),
                                      [] { return std::make_shared<stream::NullSystemDialogDetector>(); })),
      permissionMonitor_(orDefault(std::move(services.permissionMonitor),
                                   [&] {
                                       // Nothing is known to be granted until a probe says so.
                                       return std::make_shared<PollingPermissionMonitor>(
                                           runtime.mainExecutor(), runtime.clock(), [] { return BexilPermissions{}; });
                                   })),
      agentTaskService_(std::move(services.agentTaskService)),
      profileService_(std::move(services.profileService)),
      backend_(orDefault(std::move(services.backend), [] { return std::make_shared<SignedOutBackend>(); })),
      probes_(orDefault(std::move(services.systemProbes), [] { return std::make_shared<UnknownSystemProbes>(); })),
      // Without a platform service the assertions are only recorded.
      powerAssertions_(
          orDefault(std::move(services.powerAssertions), [] { return std::make_shared<RecordingPowerAssertions>(); })),
      sleepWakeNotifier_(orDefault(std::move(services.sleepWakeNotifier), silentSleepWakeNotifier)),
      // Without a keychain the machine key lives as long as the process.
      keychain_(orDefault(std::move(services.keychain), [] { return std::make_shared<MemoryKeychain>(); })),
      certificates_(std::move(services.certificates)),
      portReclaimer_(std::move(services.portReclaimer)),
      lanPort_(services.lanPort),
      homeFolder_(std::move(services.homeFolder)),
      sudo_(orDefault(std::move(services.sudoPasswordManager),
                      [] { return std::make_shared<terminal::NullSudoPasswordManager>(); })),
      push_(orDefault(std::move(services.pushNotifications),
                      [] { return std::make_shared<orchestration::NullPushNotificationService>(); })),
      sessionFileWatcher_(orDefault(std::move(services.sessionFileWatcher),
                                    [] { return std::make_shared<orchestration::NullSessionFileWatcher>(); })),
      makePortMonitor_(std::move(services.makePortMonitor)) {
    workspaceHandlers_ = makeFamily<workspace::WorkspaceHandlers, workspace::NullWorkspaceHandlers>(
        services.makeWorkspaceHandlers, *this);
    streamHandlers_ =
        makeFamily<stream::StreamHandlers, stream::NullStreamHandlers>(services.makeStreamHandlers, *this);
    terminalHandlers_ =
        makeFamily<terminal::TerminalHandlers, terminal::NullTerminalHandlers>(services.makeTerminalHandlers, *this);
    agentHandlers_ =
        makeFamily<orchestration::AgentHandlers, orchestration::NullAgentHandlers>(services.makeAgentHandlers, *this);
    mobileHandlers_ =
        makeFamily<mobile::MobileHandlers, mobile::NullMobileHandlers>(services.makeMobileHandlers, *this);
}

// Releases what the daemon owns and nothing else: servers and timers are
// stopped by stop(), never here.
DaemonManager::~DaemonManager() = default;

void DaemonManager::post(std::function<void(DaemonManager&)> fn) {
    asio::post(runtime_.mainExecutor(), [weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    });
}

// ---- Published state ----

template <class T>
void DaemonManager::announce(DaemonProperty property, T& field, T value) {
    // Observers may remove themselves while being told.
    auto observers = observers_;
    for (auto& [token, observer] : observers) observer(property);
    field = std::move(value);
}

void DaemonManager::setRunning(bool running) { announce(DaemonProperty::isRunning, isRunning_, running); }

void DaemonManager::setActiveWorkspaces(WorkspaceList workspaces) {
    announce(DaemonProperty::activeWorkspaces, activeWorkspaces_, std::move(workspaces));
}

void DaemonManager::setMachineId(std::optional<Uuid> id) {
    announce(DaemonProperty::machineId, machineId_, std::move(id));
}

void DaemonManager::setLastError(std::optional<std::string> error) {
    announce(DaemonProperty::lastError, lastError_, std::move(error));
}

DaemonManager::ObserverToken DaemonManager::addObserver(Observer observer) {
    auto token = nextObserverToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void DaemonManager::removeObserver(ObserverToken token) { observers_.erase(token); }

// ---- Debug log ----

void DaemonManager::log(std::string_view message) {
    auto line = debugLog_.formatLine(runtime_.clock().wallNow(), message);
    auto observers = observers_;
    for (auto& [token, observer] : observers) observer(DaemonProperty::debugLog);
    debugLog_.appendLine(line);
    if (logEcho_) logEcho_(line);
}

void DaemonManager::postLog(std::string message) {
    post([message = std::move(message)](DaemonManager& self) { self.log(message); });
}

// ---- Packets out ----

void DaemonManager::send(const WSPacket& packet, const std::string& clientId) {
    if (clientId == kRelayClientId) {
        sendToRelay(packet);
        return;
    }
    // LAN replies go plain over TLS; the LAN key serves only phone-to-Mac.
    if (wsServer_) wsServer_->send(packet, clientId);
}

namespace {

// What may cross the relay unsealed before the end-to-end session exists:
// the link's own traffic, never the phone's data.
bool isRelayLevel(WSAction action) {
    switch (action) {
    case WSAction::ping:
    case WSAction::pong:
    case WSAction::e2eKeyExchangeResponse:
    case WSAction::relayMachineOnline:
    case WSAction::relayMachineOffline:
    case WSAction::relayStreamFrame:
    case WSAction::relayNoClients: return true;
    default: return false;
    }
}

}  // namespace

void DaemonManager::sendToRelay(const WSPacket& packet) {
    if (!relayE2E_->isEstablished()) {
        if (isRelayLevel(packet.action())) relayClient_->send(packet);
        return;
    }
    // Once the session exists nothing goes to the relay in the clear: a
    // packet that cannot be sealed is dropped.
    auto sealed = relayE2E_->encrypt(asBytes(packet.encode()));
    if (!sealed) return;
    relayClient_->send(
        WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*sealed)}}, packet.id()));
}

void DaemonManager::broadcast(const WSPacket& packet) {
    if (wsServer_) wsServer_->broadcast(packet);
    sendToRelay(packet);
}

void DaemonManager::sendFrameToRelay(Bytes frame, std::function<void(bool sent)> done) {
    std::optional<Bytes> sealed;
    if (relayE2E_->isEstablished()) sealed = relayE2E_->encrypt(frame);
    if (!sealed) {
        if (done) done(false);
        return;
    }
    relayClient_->sendBinary(std::move(*sealed), std::move(done));
}

std::string DaemonManager::agentsText() const {
    std::string text;
    for (const auto& agent : detectedAgents_) {
        if (!text.empty()) text += ',';
        text += agent;
    }
    return text;
}

asio::awaitable<void> DaemonManager::sendGreeting(std::string clientId) {
    auto self = shared_from_this();
    send(WSPacket(WSAction::agentsDetected, WSPacket::Payload{{"agents", agentsText()}}), clientId);
    bool installed = co_await agents_->isOpenClawInstalled();
    send(WSPacket(WSAction::openclawStatus,
                  WSPacket::Payload{{"installed", installed ? "true" : "false"}, {"running", "false"}}),
         clientId);
}

// ---- Per-run services ----

namespace {

asio::awaitable<void> sendOnMain(std::shared_ptr<DaemonManager> daemon, WSPacket packet, std::string clientId) {
    daemon->send(packet, clientId);
    co_return;
}

// Sends happen on the main actor, whichever actor the caller is on.
asio::awaitable<void> sendThrough(std::weak_ptr<DaemonManager> weak, WSPacket packet, std::string clientId) {
    auto self = weak.lock();
    if (!self) co_return;
    auto main = self->runtime().mainExecutor();
    auto op = runOn(main, sendOnMain(std::move(self), std::move(packet), std::move(clientId)));
    co_await std::move(op);
}

// The broker looks at the output in a task of its own.
asio::awaitable<void> forwardTerminalOutputToSudo(std::weak_ptr<terminal::SudoPasswordManager> weakSudo,
                                                  asio::any_io_executor executor, std::string output,
                                                  std::string sessionId) {
    if (auto broker = weakSudo.lock())
        asio::co_spawn(executor, broker->handleTerminalOutput(std::move(sessionId), std::move(output)), asio::detached);
    co_return;
}

asio::awaitable<void> sendToLastActiveOnMain(std::shared_ptr<DaemonManager> daemon, WSPacket packet) {
    daemon->send(packet, daemon->lastActiveClientId());
    co_return;
}

asio::awaitable<void> sendToLastActive(std::weak_ptr<DaemonManager> weak, WSPacket packet) {
    auto self = weak.lock();
    if (!self) co_return;
    auto main = self->runtime().mainExecutor();
    auto op = runOn(main, sendToLastActiveOnMain(std::move(self), std::move(packet)));
    co_await std::move(op);
}

}  // namespace

asio::awaitable<void> DaemonManager::installSudoPrompts() {
    std::weak_ptr<DaemonManager> weak = weak_from_this();
    auto sudo = sudo_;
    // Named first: g++ 12 destroys a lambda temporary inside a co_await
    // expression twice.
    terminal::SudoPasswordManager::SendPacket sendPacket = [weak](WSPacket packet) {
        return sendToLastActive(weak, std::move(packet));
    };
    co_await sudo->setSendPacket(std::move(sendPacket));
}

void DaemonManager::installRotateCallback() {
    std::weak_ptr<DaemonManager> weak = weak_from_this();
    remoteInput_->setOnRotate([weak] {
        auto self = weak.lock();
        if (!self) return;
        asio::co_spawn(self->runtime().mainExecutor(), self->streamHandlers().restartScreenCapture(), asio::detached);
    });
}

void DaemonManager::createPortMonitor() {
    if (!makePortMonitor_) {
        portMonitor_ = std::make_shared<terminal::NullPortMonitorService>();
        return;
    }
    terminal::PortMonitorService::Callbacks callbacks;
    std::weak_ptr<DaemonManager> weak = weak_from_this();
    callbacks.sendPacket = [weak](WSPacket packet, std::string clientId) {
        return sendThrough(weak, std::move(packet), std::move(clientId));
    };
    callbacks.logMessage = [weak](std::string text) {
        if (auto self = weak.lock()) self->postLog(std::move(text));
    };
    std::weak_ptr<terminal::SudoPasswordManager> weakSudo = sudo_;
    callbacks.detectSudoPrompt = [weakSudo, executor = runtime_.mainExecutor()](std::string output,
                                                                                std::string sessionId) {
        return forwardTerminalOutputToSudo(weakSudo, executor, std::move(output), std::move(sessionId));
    };
    // The rewrite needs only the broker, never the daemon.
    auto sudo = sudo_;
    callbacks.rewriteSudoCommand = [sudo](std::string command, std::string folder) {
        return sudo->prepareCommand(std::move(command), std::move(folder));
    };
    portMonitor_ = makePortMonitor_(std::move(callbacks));
    if (!portMonitor_) portMonitor_ = std::make_shared<terminal::NullPortMonitorService>();
}

std::string DaemonManager::expandTilde(std::string_view path) const {
    if (path.empty() || path.front() != '~') return std::string(path);
    if (path.size() > 1 && path[1] != '/') return std::string(path);
    return homeFolder_.string() + std::string(path.substr(1));
}

}  // namespace bexil
