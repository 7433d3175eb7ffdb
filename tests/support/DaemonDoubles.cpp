#include "support/DaemonDoubles.hpp"

#include <algorithm>

#include "shared/util/Base64.hpp"

namespace bexil::testing {
namespace asio = boost::asio;

void CallLog::record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<Call> CallLog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> CallLog::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& call : calls_) names.push_back(call.name);
    return names;
}

std::vector<std::string> CallLog::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    finished_.clear();
}

asio::awaitable<void> CallLog::awaitHandler(Call call) {
    record(call);
    if (hook_) co_await hook_(call);
    std::lock_guard lock(mutex_);
    finished_.push_back(call.name);
}

namespace {

Call withClient(const char* name, std::string clientId, WSPacket packet) {
    return Call{name, std::move(clientId), std::move(packet), {}};
}

Call named(const char* name) { return Call{name, std::nullopt, std::nullopt, {}}; }

Call packetOnly(const char* name, WSPacket packet) { return Call{name, std::nullopt, std::move(packet), {}}; }

// A route whose handler records itself under `name`, with the client id or
// with the packet alone, and waits for the log's hook.
PacketRoute withClientRoute(std::shared_ptr<CallLog> log, WSAction action, const char* name) {
    return PacketRoute::awaits(action, [log, name](std::string clientId, WSPacket packet) {
        return log->awaitHandler(withClient(name, std::move(clientId), std::move(packet)));
    });
}

PacketRoute packetOnlyRoute(std::shared_ptr<CallLog> log, WSAction action, const char* name) {
    return PacketRoute::awaits(action, [log, name](std::string, WSPacket packet) {
        return log->awaitHandler(packetOnly(name, std::move(packet)));
    });
}

// The same actions, answered the same way, as the program's families.
class RecordingWorkspaceHandlers final : public workspace::WorkspaceHandlers {
public:
    explicit RecordingWorkspaceHandlers(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    PacketRoutes routes() override {
        using enum WSAction;
        return {
            withClientRoute(log_, workspaceList, "handleWorkspaceList"),
            withClientRoute(log_, workspaceCreate, "handleWorkspaceCreate"),
            withClientRoute(log_, workspaceStart, "handleWorkspaceStart"),
            withClientRoute(log_, workspaceStop, "handleWorkspaceStop"),
            withClientRoute(log_, workspaceScanRepos, "handleWorkspaceScanRepos"),
            withClientRoute(log_, repoAnalyze, "handleRepoAnalyze"),
            withClientRoute(log_, wizardStart, "handleWizardStart"),
            withClientRoute(log_, wizardExecute, "handleWizardExecute"),
            withClientRoute(log_, gitCheckpoint, "handleGitCheckpoint"),
            withClientRoute(log_, gitDiff, "handleGitDiff"),
            withClientRoute(log_, gitRollback, "handleGitRollback"),
            withClientRoute(log_, gitHistory, "handleGitHistory"),
            withClientRoute(log_, gitFileDiff, "handleGitFileDiff"),
            withClientRoute(log_, gitBranches, "handleGitBranches"),
            withClientRoute(log_, gitCheckout, "handleGitCheckout"),
            withClientRoute(log_, gitPull, "handleGitPull"),
            withClientRoute(log_, gitStage, "handleGitStage"),
            withClientRoute(log_, gitDiscard, "handleGitDiscard"),
            withClientRoute(log_, fileTree, "handleFileTree"),
            withClientRoute(log_, fileRead, "handleFileRead"),
        };
    }

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingStreamHandlers final : public stream::StreamHandlers {
public:
    explicit RecordingStreamHandlers(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    PacketRoutes routes() override {
        using enum WSAction;
        auto shortcut = [log = log_](WSAction action, std::string key) {
            return PacketRoute::awaits(action, [log, key](std::string, WSPacket) {
                return log->awaitHandler(Call{"sendBrowserShortcut",
                                              std::nullopt,
                                              std::nullopt,
                                              {key, std::to_string(int(stream::kModifierCommand))}});
            });
        };
        PacketRoutes routes{
            withClientRoute(log_, streamStart, "handleStreamStart"),
            withClientRoute(log_, screenshotRequest, "handleScreenshotRequest"),
            withClientRoute(log_, browserOpenUrl, "handleBrowserOpenUrl"),
            withClientRoute(log_, browserMobileViewport, "handleBrowserMobileViewport"),
            withClientRoute(log_, browserDesktopViewport, "handleBrowserDesktopViewport"),
            withClientRoute(log_, browserTabList, "handleBrowserTabList"),
            packetOnlyRoute(log_, browserTabSwitch, "handleBrowserTabSwitch"),
            packetOnlyRoute(log_, browserTabClose, "handleBrowserTabClose"),
            shortcut(browserBack, "["),
            shortcut(browserForward, "]"),
            shortcut(browserRefresh, "r"),
        };
        for (auto action :
             {remoteTap, remoteDoubleTap, remoteLongPress, remoteScroll, remoteDrag, remoteScrollStart, remoteScrollEnd,
              remotePinch, remotePinchStart, remotePinchEnd, remoteKeyboard, remoteButton})
            routes.push_back(PacketRoute::now(action, [log = log_](const std::string&, const WSPacket& packet) {
                log->record(packetOnly("handleRemoteInput", packet));
            }));
        return routes;
    }
    Awaitable stopStreaming() override { return log_->awaitHandler(Call{"stopStreaming", {}, {}, {}}); }
    Awaitable restartScreenCapture() override { return log_->awaitHandler(Call{"restartScreenCapture", {}, {}, {}}); }
    void installRotateCallback() override {}

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingTerminalHandlers final : public terminal::TerminalHandlers {
public:
    explicit RecordingTerminalHandlers(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    PacketRoutes routes() override {
        using enum WSAction;
        return {
            withClientRoute(log_, terminalCreate, "handleTerminalCreate"),
            withClientRoute(log_, terminalInput, "handleTerminalInput").inOrderOf("shell", "sessionId"),
            withClientRoute(log_, terminalClose, "handleTerminalClose"),
            withClientRoute(log_, terminalComplete, "handleTerminalComplete"),
            withClientRoute(log_, sudoRequest, "handleSudoRequest"),
            withClientRoute(log_, proxyRequest, "handleProxyRequest"),
            withClientRoute(log_, processList, "handleDevtoolsProcessList"),
            withClientRoute(log_, processKill, "handleDevtoolsProcessKill"),
            withClientRoute(log_, portsList, "handleDevtoolsPortsList"),
            withClientRoute(log_, httpRequest, "handleDevtoolsHttpRequest"),
            withClientRoute(log_, systemResources, "handleDevtoolsSystemResources"),
            withClientRoute(log_, devServerStart, "handleDevServerStart"),
            withClientRoute(log_, devServerStop, "handleDevServerStop"),
            withClientRoute(log_, devServerStatus, "handleDevServerStatus"),
            withClientRoute(log_, proxyDetectPorts, "handleProxyDetectPorts"),
            packetOnlyRoute(log_, terminalInterrupt, "handleTerminalInterrupt").skippingQueue(),
        };
    }
    void createPortMonitor() override {}
    Awaitable shutdownAll() override { return log_->awaitHandler(Call{"shutdownAll", {}, {}, {}}); }

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingAgentHandlers final : public orchestration::AgentHandlers {
public:
    explicit RecordingAgentHandlers(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    PacketRoutes routes() override {
        using enum WSAction;
        return {
            withClientRoute(log_, claudeCreate, "handleClaudeCreate"),
            withClientRoute(log_, claudeClose, "handleClaudeClose"),
            withClientRoute(log_, openclawStatus, "handleOpenClawStatus"),
            withClientRoute(log_, openclawMessage, "handleOpenClawMessage"),
            withClientRoute(log_, engineCreate, "handleEngineCreate"),
            withClientRoute(log_, engineClose, "handleEngineClose"),
            withClientRoute(log_, mcpList, "handleMCPList"),
            withClientRoute(log_, mcpHealthCheck, "handleMCPHealthCheck"),
            packetOnlyRoute(log_, claudeMessage, "handleClaudeMessage").inOrderOf("claude", "sessionId"),
            packetOnlyRoute(log_, claudeUserResponse, "handleClaudeUserResponse").skippingQueue(),
            packetOnlyRoute(log_, engineMessage, "handleEngineMessage").inOrderOf("engine", "sessionId"),
            packetOnlyRoute(log_, engineUserResponse, "handleEngineUserResponse").skippingQueue(),
            packetOnlyRoute(log_, engineInterrupt, "handleEngineInterrupt").skippingQueue(),
        };
    }
    Awaitable startSessionFileWatcher() override { co_return; }
    void stopSessionFileWatcher() override {}
    std::vector<orchestration::SlashCommand> scanSlashCommands(const std::vector<std::string>& folders) override {
        log_->record(Call{"scanSlashCommands", {}, {}, folders});
        return {{{"name", "review"}, {"description", "Review the diff"}}};
    }
    Awaitable sendSlashCommands(std::optional<std::string> clientId) override {
        return log_->awaitHandler(Call{"sendSlashCommands", std::move(clientId), {}, {}});
    }

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingMobileHandlers final : public mobile::MobileHandlers {
public:
    explicit RecordingMobileHandlers(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    PacketRoutes routes() override {
        return {withClientRoute(log_, WSAction::buildStart, "handleBuildStart"),
                withClientRoute(log_, WSAction::simulatorList, "handleSimulatorList")};
    }
    void createPerRunServices() override {}

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace

void installRecordingHandlers(DaemonServices& services, std::shared_ptr<CallLog> log) {
    services.makeWorkspaceHandlers = [log](DaemonContext&, AgentSessionBook&) {
        return std::make_unique<RecordingWorkspaceHandlers>(log);
    };
    services.makeStreamHandlers = [log](DaemonContext&, StreamBook&) {
        return std::make_unique<RecordingStreamHandlers>(log);
    };
    services.makeTerminalHandlers = [log](DaemonContext&, DevServerBook&) {
        return std::make_unique<RecordingTerminalHandlers>(log);
    };
    services.makeAgentHandlers = [log](DaemonContext&, AgentSessionBook&) {
        return std::make_unique<RecordingAgentHandlers>(log);
    };
    services.makeMobileHandlers = [log](DaemonContext&, MobileBook&) {
        return std::make_unique<RecordingMobileHandlers>(log);
    };
}

// ---- Relay link ----

asio::awaitable<bool> RecordingRelayLink::isConnected() {
    std::lock_guard lock(mutex_);
    ++connectionChecks_;
    co_return connected_;
}

std::size_t RecordingRelayLink::connectionChecks() const {
    std::lock_guard lock(mutex_);
    return connectionChecks_;
}

void RecordingRelayLink::sendText(std::string text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
}

void RecordingRelayLink::sendBinary(Bytes bytes, std::function<void(bool)> done) {
    {
        std::lock_guard lock(mutex_);
        binaries_.push_back(std::move(bytes));
    }
    if (done) done(true);
}

asio::awaitable<void> RecordingRelayLink::setCallbacks(Callbacks callbacks) {
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(callbacks);
    operations_.push_back("setCallbacks");
    co_return;
}

asio::awaitable<void> RecordingRelayLink::connect(std::string token, std::optional<MachineAuthIdentity> identity) {
    std::lock_guard lock(mutex_);
    connectToken_ = std::move(token);
    if (identity) connectIdentity_ = std::move(identity);
    operations_.push_back("connect");
    co_return;
}

asio::awaitable<void> RecordingRelayLink::forceReconnect() {
    {
        std::lock_guard lock(mutex_);
        operations_.push_back("forceReconnect");
    }
    if (forceReconnectHook_) co_await forceReconnectHook_();
}

asio::awaitable<void> RecordingRelayLink::setAuthToken(std::string token) {
    std::lock_guard lock(mutex_);
    authToken_ = std::move(token);
    operations_.push_back("setAuthToken");
    co_return;
}

asio::awaitable<void> RecordingRelayLink::disconnect() {
    std::lock_guard lock(mutex_);
    operations_.push_back("disconnect");
    co_return;
}

std::vector<std::string> RecordingRelayLink::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

std::optional<std::string> RecordingRelayLink::connectToken() const {
    std::lock_guard lock(mutex_);
    return connectToken_;
}

std::optional<MachineAuthIdentity> RecordingRelayLink::connectIdentity() const {
    std::lock_guard lock(mutex_);
    return connectIdentity_;
}

std::optional<std::string> RecordingRelayLink::authToken() const {
    std::lock_guard lock(mutex_);
    return authToken_;
}

RelayLink::Callbacks RecordingRelayLink::callbacks() const {
    std::lock_guard lock(mutex_);
    return callbacks_;
}

void RecordingRelayLink::setConnected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
}

std::vector<WSPacket> RecordingRelayLink::packets() const {
    std::lock_guard lock(mutex_);
    std::vector<WSPacket> packets;
    for (const auto& text : texts_) packets.push_back(WSPacket::decode(text));
    return packets;
}

std::vector<std::string> RecordingRelayLink::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

std::vector<Bytes> RecordingRelayLink::binaries() const {
    std::lock_guard lock(mutex_);
    return binaries_;
}

void RecordingRelayLink::clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
    binaries_.clear();
}

// ---- Backend ----

void FakeBackend::addToken(std::string token, Uuid user) {
    std::lock_guard lock(mutex_);
    tokens_[std::move(token)] = user;
}

std::string FakeBackend::jwtShaped(const std::string& sessionId) {
    auto part = [](const std::string& json) {
        auto text = base64Encode(json);
        std::replace(text.begin(), text.end(), '+', '-');
        std::replace(text.begin(), text.end(), '/', '_');
        while (!text.empty() && text.back() == '=') text.pop_back();
        return text;
    };
    return part(R"({"alg":"HS256","typ":"JWT"})") + "." +
           part(R"({"session_id":")" + sessionId + R"(","jti":")" + newUuidText() + R"("})") + "." +
           part(newUuidText());
}

std::string FakeBackend::issueToken(Uuid user, const std::string& sessionId) {
    auto token = jwtShaped(sessionId);
    addToken(token, user);
    return token;
}

std::size_t FakeBackend::tokenChecks() const {
    std::lock_guard lock(mutex_);
    return tokenChecks_;
}

asio::awaitable<std::optional<Uuid>> FakeBackend::userIdForToken(std::string token) {
    std::lock_guard lock(mutex_);
    ++tokenChecks_;
    auto it = tokens_.find(token);
    if (it == tokens_.end()) co_return std::nullopt;
    co_return it->second;
}

asio::awaitable<std::optional<BackendAccess::Session>> FakeBackend::currentSession() { co_return session; }

namespace {

[[noreturn]] void notServed() { throw BackendAccessError("not served by the fake backend"); }

}  // namespace

asio::awaitable<boost::json::value> FakeBackend::selectMachines(Uuid) {
    notServed();
    co_return boost::json::value();
}

asio::awaitable<void> FakeBackend::updateMachine(Uuid, boost::json::object) {
    notServed();
    co_return;
}

asio::awaitable<boost::json::value> FakeBackend::insertMachine(boost::json::object) {
    notServed();
    co_return boost::json::value();
}

asio::awaitable<boost::json::value> FakeBackend::selectMachinePublicKeys(Uuid) {
    notServed();
    co_return boost::json::value();
}

asio::awaitable<void> FakeBackend::registerMachinePublicKey(boost::json::object) {
    notServed();
    co_return;
}

asio::awaitable<std::string> FakeBackend::refreshSession() {
    notServed();
    co_return std::string();
}

// ---- Other services ----

asio::awaitable<void> RecordingAgentServices::interruptEngineSession(std::string sessionId) {
    auto call = named("interruptEngineSession");
    call.arguments.push_back(std::move(sessionId));
    co_await log_->awaitHandler(std::move(call));
}

asio::awaitable<void> RecordingSudoPasswordManager::setSendPacket(SendPacket callback) {
    sendPacket = std::move(callback);
    log_->record(named("setSendPacket"));
    co_return;
}

asio::awaitable<void> RecordingSudoPasswordManager::handleResponse(WSPacket packet) {
    auto call = named("sudoHandleResponse");
    call.packet.emplace(std::move(packet));
    co_await log_->awaitHandler(std::move(call));
}

asio::awaitable<std::optional<terminal::PreparedCommand>> RecordingSudoPasswordManager::prepareCommand(
    std::string command, std::string folder) {
    auto call = named("prepareCommand");
    call.arguments = {command, folder};
    log_->record(std::move(call));
    co_return terminal::PreparedCommand{std::move(command), std::nullopt};
}

asio::awaitable<void> RecordingSudoPasswordManager::handleTerminalOutput(std::string sessionId, std::string output) {
    auto call = named("handleTerminalOutput");
    call.arguments = {std::move(sessionId), std::move(output)};
    log_->record(std::move(call));
    co_return;
}

void RecordingPushNotifications::showLocalNotification(std::string title, std::string body) {
    log_->record(Call{"showLocalNotification", {}, {}, {std::move(title), std::move(body)}});
}

void RecordingPushNotifications::notifySystemPrompt(std::string text) {
    log_->record(Call{"notifySystemPrompt", {}, {}, {std::move(text)}});
}

void ScriptedDialogDetector::clickButton(const std::string& dialogId, const std::string& label, ClickDone done) {
    clicks.emplace_back(dialogId, label);
    auto outcome = ClickOutcome::notFound;
    if (std::find(clickableIds.begin(), clickableIds.end(), dialogId) != clickableIds.end())
        outcome = std::find(vanishedLabels.begin(), vanishedLabels.end(), label) == vanishedLabels.end()
                      ? ClickOutcome::pressed
                      : ClickOutcome::notPressed;
    if (done) done(outcome);
}

DaemonServices RecordingServices::make() {
    DaemonServices services;
    services.backend = backend;
    services.relayClient = relay;
    services.agents = agents;
    services.sudoPasswordManager = sudo;
    services.systemDialogDetector = dialogs;
    services.permissionMonitor = permissions;
    services.pushNotifications = std::make_shared<RecordingPushNotifications>(log);
    services.systemProbes = probes;
    services.powerAssertions = power;
    services.sleepWakeNotifier = sleepWake;
    services.keychain = keychain;
    services.homeFolder = "/home/tester";
    installRecordingHandlers(services, log);
    // The books as the families see them, for tests that set the scene.
    services.makeStreamHandlers = [this, make = services.makeStreamHandlers](DaemonContext& c, StreamBook& b) {
        streamBook = &b;
        return make(c, b);
    };
    services.makeAgentHandlers = [this, make = services.makeAgentHandlers](DaemonContext& c, AgentSessionBook& b) {
        agentSessionBook = &b;
        return make(c, b);
    };
    return services;
}

}  // namespace bexil::testing
