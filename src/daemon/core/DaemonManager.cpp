#include "daemon/core/DaemonManager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/MachineKeyStore.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> given, const char* name) {
    if (!given) throw MissingDaemonServiceError(name);
    return given;
}

template <class Family, class Book>
std::unique_ptr<Family> makeFamily(const std::function<std::unique_ptr<Family>(DaemonContext&, Book&)>& factory,
                                   DaemonContext& context, Book& book, const char* name) {
    std::unique_ptr<Family> family;
    if (factory) family = factory(context, book);
    if (!family) throw MissingDaemonServiceError(name);
    return family;
}

}  // namespace

std::shared_ptr<DaemonManager> DaemonManager::create(Runtime& runtime, DaemonServices services) {
    auto daemon = std::make_shared<DaemonManager>(PrivateTag{}, runtime, services);
    // The families are made once the daemon is shared, so each can hold it
    // weakly from its construction on.
    daemon->makeFamilies(services);
    return daemon;
}

DaemonManager::DaemonManager(PrivateTag, Runtime& runtime, DaemonServices& services)
    : runtime_(runtime),
      agents_(required(std::move(services.agents), "agents")),
      relayClient_(required(std::move(services.relayClient), "relayClient")),
      e2e_(std::make_shared<E2ECrypto>()),
      relayE2E_(std::make_shared<E2ECrypto>()),
      systemDialogDetector_(required(std::move(services.systemDialogDetector), "systemDialogDetector")),
      permissionMonitor_(required(std::move(services.permissionMonitor), "permissionMonitor")),
      agentTaskService_(std::move(services.agentTaskService)),
      profileService_(std::move(services.profileService)),
      backend_(required(std::move(services.backend), "backend")),
      probes_(required(std::move(services.systemProbes), "systemProbes")),
      powerAssertions_(required(std::move(services.powerAssertions), "powerAssertions")),
      sleepWakeNotifier_(required(std::move(services.sleepWakeNotifier), "sleepWakeNotifier")),
      keychain_(required(std::move(services.keychain), "keychain")),
      certificates_(std::move(services.certificates)),
      portReclaimer_(std::move(services.portReclaimer)),
      lanPort_(services.lanPort),
      homeFolder_(std::move(services.homeFolder)),
      sudo_(required(std::move(services.sudoPasswordManager), "sudoPasswordManager")),
      push_(required(std::move(services.pushNotifications), "pushNotifications")) {
    if (homeFolder_.empty()) throw MissingDaemonServiceError("homeFolder");
}

void DaemonManager::makeFamilies(const DaemonServices& services) {
    DaemonContext& context = *this;
    workspaceHandlers_ = makeFamily(services.makeWorkspaceHandlers, context, agentSessions_, "makeWorkspaceHandlers");
    streamHandlers_ = makeFamily(services.makeStreamHandlers, context, streamBook_, "makeStreamHandlers");
    terminalHandlers_ = makeFamily(services.makeTerminalHandlers, context, devServers_, "makeTerminalHandlers");
    agentHandlers_ = makeFamily(services.makeAgentHandlers, context, agentSessions_, "makeAgentHandlers");
    mobileHandlers_ = makeFamily(services.makeMobileHandlers, context, mobileBook_, "makeMobileHandlers");
    routes_.add("workspace", workspaceHandlers_->routes());
    routes_.add("stream", streamHandlers_->routes());
    routes_.add("terminal", terminalHandlers_->routes());
    routes_.add("agents", agentHandlers_->routes());
    routes_.add("mobile", mobileHandlers_->routes());
    routes_.add("daemon", ownRoutes());
}

// Releases what the daemon owns and nothing else: servers and timers are
// stopped by stop(), never here.
DaemonManager::~DaemonManager() = default;

void DaemonManager::post(std::function<void(DaemonManager&)> fn) {
    asio::post(runtime_.mainExecutor(), [weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    });
}

void DaemonManager::post(std::function<void()> fn) {
    asio::post(runtime_.mainExecutor(), [weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock()) fn();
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

void DaemonManager::sendToRelay(const WSPacket& packet, SendReceipt receipt) {
    if (!relayE2E_->isEstablished()) {
        if (isRelayLevel(packet.action())) relayClient_->sendPacedText(packet.encode(), std::move(receipt));
        return;
    }
    // Once the session exists nothing goes to the relay in the clear: a
    // packet that cannot be sealed is dropped.
    auto sealed = relayE2E_->encrypt(asBytes(packet.encode()));
    if (!sealed) return;
    relayClient_->sendPacedText(
        WSPacket(WSAction::e2eEncrypted, WSPacket::Payload{{"data", base64Encode(*sealed)}}, packet.id()).encode(),
        std::move(receipt));
}

void DaemonManager::broadcast(const WSPacket& packet) {
    if (wsServer_) wsServer_->broadcast(packet);
    sendToRelay(packet);
}

void DaemonManager::sendToLastActiveClient(const WSPacket& packet) {
    // A copy: sending may change who spoke last.
    auto clientId = lastActiveClientId_;
    send(packet, clientId);
}

void DaemonManager::sendPacedToLastActiveClient(const WSPacket& packet, SendReceipt receipt) {
    auto clientId = lastActiveClientId_;
    if (clientId == kRelayClientId) {
        sendToRelay(packet, std::move(receipt));
        return;
    }
    if (wsServer_) wsServer_->send(packet, clientId, std::move(receipt));
}

void DaemonManager::broadcastBinary(Bytes frame, std::function<void(bool sent)> done) {
    if (!wsServer_) {
        if (done) done(true);
        return;
    }
    wsServer_->broadcastBinary(std::move(frame), std::move(done));
}

void DaemonManager::sendFrameToRelay(ByteView tag, Bytes body, std::function<void(bool sent)> done) {
    std::optional<Bytes> sealed;
    if (relayE2E_->isEstablished()) sealed = relayE2E_->encrypt(body);
    if (!sealed) {
        if (done) done(false);
        return;
    }
    Bytes message;
    message.reserve(tag.size() + sealed->size());
    message.insert(message.end(), tag.begin(), tag.end());
    message.insert(message.end(), sealed->begin(), sealed->end());
    relayClient_->sendBinary(std::move(message), std::move(done));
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

// ---- Wiring done by start ----

namespace {

asio::awaitable<void> sendToLastActiveOnMain(std::shared_ptr<DaemonManager> daemon, WSPacket packet) {
    daemon->sendToLastActiveClient(packet);
    co_return;
}

// The broker calls from its own actor; sends happen on the main actor.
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

std::string DaemonManager::expandTilde(std::string_view path) const {
    if (path.empty() || path.front() != '~') return std::string(path);
    if (path.size() > 1 && path[1] != '/') return std::string(path);
    return homeFolder_.string() + std::string(path.substr(1));
}

}  // namespace bexil
