/*
 * Stands in for the daemon's packet families and services, and notes what the daemon asks of them.
 * Routes and several service doubles write to one shared CallLog, so a test can read a single
 * order of calls across them; its hook can hold a handler between its start and its finish. The
 * relay link, the backend and the dialog detector keep records or scripted answers of their own.
 * RecordingServices::make puts the doubles together, and replaceFamily can then swap one family
 * for another.
 */
#include "support/DaemonDoubles.hpp"

#include <algorithm>

#include "shared/util/Base64.hpp"

namespace bexil::testing {
namespace asio = boost::asio;

void CallLog::record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// Returns a copy, so a test can walk through it while handlers go on recording.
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

// Names of the handlers that got past the hook. A name in names() that is absent here belongs to a
// handler still waiting, or to a call made through record() alone.
std::vector<std::string> CallLog::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

// A handler waiting in the hook during the clear still adds its name to finished_ afterwards, so
// let handlers end first if the lists must stay empty.
void CallLog::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    finished_.clear();
}

// Notes the call, waits for the hook, then notes the end. With a hook that blocks on
// "handleGitDiff", names() already holds that name while finished() is still empty. A hook that
// throws leaves the call unfinished.
asio::awaitable<void> CallLog::awaitHandler(Call call) {
    record(call);
    // Runs without the mutex, because the hook may suspend for long or read this log itself;
    // holding the lock here would block every other handler and reader.
    if (hook_) co_await hook_(call);
    std::lock_guard lock(mutex_);
    finished_.push_back(call.name);
}

namespace {

Call withClient(const char* name, std::string clientId, WSPacket packet) {
    return Call{name, std::move(clientId), std::move(packet), {}};
}

// Starts a call with neither client nor packet; the service doubles below add their arguments or
// packet to it.
Call named(const char* name) { return Call{name, std::nullopt, std::nullopt, {}}; }

Call packetOnly(const char* name, WSPacket packet) { return Call{name, std::nullopt, std::move(packet), {}}; }

// A route whose handler records itself under `name`, with the client id or
// with the packet alone, and waits for the log's hook.
PacketRoute withClientRoute(std::shared_ptr<CallLog> log, WSAction action, const char* name) {
    // The route shares ownership of the log, so it can outlive the code that set it up. The name
    // is kept as a bare pointer and must therefore be a string literal or live as long as the
    // route.
    return PacketRoute::awaits(action, [log, name](std::string clientId, WSPacket packet) {
        // Returns the log's coroutine instead of being one. The call is moved in by value, so
        // nothing in the running handler points back to this lambda's parameters.
        return log->awaitHandler(withClient(name, std::move(clientId), std::move(packet)));
    });
}

PacketRoute packetOnlyRoute(std::shared_ptr<CallLog> log, WSAction action, const char* name) {
    // The client id is dropped, so the recorded call has an empty one. That lets a test see which
    // handlers are given the client and which are not.
    return PacketRoute::awaits(action, [log, name](std::string, WSPacket packet) {
        return log->awaitHandler(packetOnly(name, std::move(packet)));
    });
}

// The same actions, answered the same way, as the program's families;
// PacketDispatchTest holds their rows to the real ones.
class RecordingWorkspaceFamily final : public Family {
public:
    explicit RecordingWorkspaceFamily(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    PacketRoutes routes() override {
        using enum WSAction;
        PacketRoutes routes{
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
        // A git request's answer, sent back, is answered as unknown.
        for (auto action : {gitCheckpointResult, gitDiffResult, gitRollbackResult, gitHistoryResult, gitFileDiffResult,
                            gitBranchesResult, gitCheckoutResult, gitPullResult, gitStageResult, gitDiscardResult})
            routes.push_back(PacketRoute::unknown(action));
        return routes;
    }

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingStreamFamily final : public Family {
public:
    // The streaming flag is shared with the test, which can switch it after the family has been
    // built.
    RecordingStreamFamily(DaemonContext& context, std::shared_ptr<CallLog> log, std::shared_ptr<bool> streaming)
        : context_(context), log_(std::move(log)), streaming_(std::move(streaming)) {}
    PacketRoutes routes() override {
        using enum WSAction;
        // The command key alone, as the stream family's modifier bits say.
        constexpr int kCommandModifier = 1;
        // Records the key to be pressed in place of the packet: browserBack gives the arguments
        // "[" and "1", the modifier written as text.
        auto shortcut = [log = log_](WSAction action, std::string key) {
            return PacketRoute::awaits(action, [log, key](std::string, WSPacket) {
                return log->awaitHandler(
                    Call{"sendBrowserShortcut", std::nullopt, std::nullopt, {key, std::to_string(kCommandModifier)}});
            });
        };
        PacketRoutes routes{
            withClientRoute(log_, streamStart, "handleStreamStart"),
            withClientRoute(log_, streamStop, "handleStreamStop"),
            packetOnlyRoute(log_, relayNoClients, "handleRelayNoClients"),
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
        // These twelve actions share the one name, so a test has to look at the packet to tell a
        // tap from a pinch. They are recorded directly, so the hook does not hold them and they do
        // not appear in finished().
        for (auto action :
             {remoteTap, remoteDoubleTap, remoteLongPress, remoteScroll, remoteDrag, remoteScrollStart, remoteScrollEnd,
              remotePinch, remotePinchStart, remotePinchEnd, remoteKeyboard, remoteButton})
            routes.push_back(PacketRoute::now(action, [log = log_](const std::string&, const WSPacket& packet) {
                log->record(packetOnly("handleRemoteInput", packet));
            }));
        return routes;
    }
    Awaitable onLastPhoneGone() override {
        // With the flag off there is neither a log line nor a call. The flag is read and not
        // cleared, so a second call while it is on records a second "stopStreaming".
        if (!*streaming_) co_return;
        context_.log("Last LAN client disconnected (no relay) — stopping stream");
        // Named first: g++ 12 destroys a temporary inside a co_await
        // expression twice.
        auto stopping = log_->awaitHandler(Call{"stopStreaming", {}, {}, {}});
        co_await std::move(stopping);
    }

private:
    DaemonContext& context_;
    std::shared_ptr<CallLog> log_;
    std::shared_ptr<bool> streaming_;
};

class RecordingTerminalFamily final : public Family {
public:
    explicit RecordingTerminalFamily(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    PacketRoutes routes() override {
        using enum WSAction;
        // Two rows carry more than a handler: input is ordered under "shell" by the packet's
        // sessionId, and the interrupt skips the queue. Losing either mark would change how the
        // action is dispatched while the recorded name stayed the same.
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
    // Goes through the hook, so a test can hold up the stop by blocking on "shutdownAll".
    Awaitable onStopping() override { return log_->awaitHandler(Call{"shutdownAll", {}, {}, {}}); }

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingAgentFamily final : public Family {
public:
    RecordingAgentFamily(DaemonContext& context, std::shared_ptr<CallLog> log)
        : context_(context), log_(std::move(log)) {}
    PacketRoutes routes() override {
        using enum WSAction;
        // Claude and engine messages are ordered by the same sessionId field but under different
        // group names. The user responses and the engine interrupt skip the queue, and they record
        // the packet without the client id.
        return {
            withClientRoute(log_, claudeCreate, "handleClaudeCreate"),
            withClientRoute(log_, claudeClose, "handleClaudeClose"),
            withClientRoute(log_, openclawStatus, "handleOpenClawStatus"),
            withClientRoute(log_, openclawMessage, "handleOpenClawMessage"),
            withClientRoute(log_, engineCreate, "handleEngineCreate"),
            withClientRoute(log_, engineClose, "handleEngineClose"),
            withClientRoute(log_, mcpList, "handleMCPList"),
            withClientRoute(log_, mcpHealthCheck, "handleMCPHealthCheck"),
            withClientRoute(log_, slashCommandsRequest, "handleSlashCommandsRequest"),
            packetOnlyRoute(log_, claudeMessage, "handleClaudeMessage").inOrderOf("claude", "sessionId"),
            packetOnlyRoute(log_, claudeUserResponse, "handleClaudeUserResponse").skippingQueue(),
            packetOnlyRoute(log_, engineMessage, "handleEngineMessage").inOrderOf("engine", "sessionId"),
            packetOnlyRoute(log_, engineUserResponse, "handleEngineUserResponse").skippingQueue(),
            packetOnlyRoute(log_, engineInterrupt, "handleEngineInterrupt").skippingQueue(),
        };
    }

    // Leaves a line in the context's log and no entry in the call log, so look for it there.
    void onStarted() override { context_.log("UltraContext session watcher started"); }

private:
    DaemonContext& context_;
    std::shared_ptr<CallLog> log_;
};

class RecordingMobileFamily final : public Family {
public:
    explicit RecordingMobileFamily(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    PacketRoutes routes() override {
        return {withClientRoute(log_, WSAction::buildStart, "handleBuildStart"),
                withClientRoute(log_, WSAction::simulatorList, "handleSimulatorList")};
    }

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace

// Replaces the whole family list, so a family swapped in earlier is lost; call replaceFamily after
// this. The factories hold copies of the shared pointers, so the families they make write to the
// same log and read the same flag.
void installRecordingHandlers(DaemonServices& services, std::shared_ptr<CallLog> log, std::shared_ptr<bool> streaming) {
    services.families = {
        {"workspace", [log](DaemonContext&) { return std::make_unique<RecordingWorkspaceFamily>(log); }},
        {"stream",
         [log, streaming](DaemonContext& context) {
             return std::make_unique<RecordingStreamFamily>(context, log, streaming);
         }},
        {"terminal", [log](DaemonContext&) { return std::make_unique<RecordingTerminalFamily>(log); }},
        {"agents", [log](DaemonContext& context) { return std::make_unique<RecordingAgentFamily>(context, log); }},
        {"mobile", [log](DaemonContext&) { return std::make_unique<RecordingMobileFamily>(log); }},
    };
}

// Changes only how the family is made; its name and place in the list stay. The name must match
// exactly, for example "agents" and not "agent".
void replaceFamily(DaemonServices& services, std::string_view name, FamilyFactory::Make make) {
    auto found = std::find_if(services.families.begin(), services.families.end(),
                              [name](const FamilyFactory& factory) { return factory.name == name; });
    // A misspelt name throws, as otherwise the test would quietly run against the recording family
    // it meant to replace.
    if (found == services.families.end()) throw std::invalid_argument("no family " + std::string(name));
    found->make = std::move(make);
}

// ---- Relay link ----

asio::awaitable<bool> RecordingRelayLink::isConnected() {
    // An asio awaitable starts when it is awaited, so the check is counted at that point and not
    // when the call is written.
    std::lock_guard lock(mutex_);
    ++connectionChecks_;
    co_return connected_;
}

std::size_t RecordingRelayLink::connectionChecks() const {
    std::lock_guard lock(mutex_);
    return connectionChecks_;
}

// Stored whatever connected_ says, so a test also sees texts sent while the link claims to be
// down.
void RecordingRelayLink::sendText(std::string text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
}

void RecordingRelayLink::sendBinary(Bytes bytes, std::function<void(bool)> done) {
    {
        std::lock_guard lock(mutex_);
        binaries_.push_back(std::move(bytes));
    }
    // Called after the lock is released, so the callback may use this link again. It reports
    // success at once, on the caller's thread.
    if (done) done(true);
}

asio::awaitable<void> RecordingRelayLink::setCallbacks(Callbacks callbacks) {
    std::lock_guard lock(mutex_);
    // Stored and never called from here; a test fetches them with callbacks() and plays the
    // relay's part itself.
    callbacks_ = std::move(callbacks);
    operations_.push_back("setCallbacks");
    co_return;
}

asio::awaitable<void> RecordingRelayLink::connect(std::string token, std::optional<MachineAuthIdentity> identity) {
    std::lock_guard lock(mutex_);
    connectToken_ = std::move(token);
    // A connect without an identity keeps the one from an earlier connect, while the token is
    // replaced each time.
    if (identity) connectIdentity_ = std::move(identity);
    // Does not turn connected_ on; a test does that through setConnected(), so it can also act out
    // a link that never comes up.
    operations_.push_back("connect");
    co_return;
}

asio::awaitable<void> RecordingRelayLink::forceReconnect() {
    {
        // The lock ends with this block, since the hook below may suspend or call back into the
        // link.
        std::lock_guard lock(mutex_);
        operations_.push_back("forceReconnect");
    }
    if (forceReconnectHook_) co_await forceReconnectHook_();
}

asio::awaitable<void> RecordingRelayLink::setAuthToken(std::string token) {
    std::lock_guard lock(mutex_);
    // Kept apart from the token given to connect(), so a test can tell a renewed token from the
    // first one.
    authToken_ = std::move(token);
    operations_.push_back("setAuthToken");
    co_return;
}

asio::awaitable<void> RecordingRelayLink::disconnect() {
    std::lock_guard lock(mutex_);
    // Like connect(), this leaves connected_ as it was.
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
    // Decodes the stored texts afresh on each call, in the order they were sent; texts() gives the
    // raw form.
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

// Forgets what was sent. The operations, tokens, callbacks and the count of connection checks
// stay, so they cover the link's whole life.
void RecordingRelayLink::clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
    binaries_.clear();
}

// ---- Backend ----

void FakeBackend::addToken(std::string token, Uuid user) {
    std::lock_guard lock(mutex_);
    // Adding a token again moves it to the new user.
    tokens_[std::move(token)] = user;
}

// Makes text with the three dotted parts of a JWT. Each part is Base64 in its URL form without
// padding: "{}" encodes to "e30=" and ends up as "e30".
std::string FakeBackend::jwtShaped(const std::string& sessionId) {
    auto part = [](const std::string& json) {
        auto text = base64Encode(json);
        std::replace(text.begin(), text.end(), '+', '-');
        std::replace(text.begin(), text.end(), '/', '_');
        while (!text.empty() && text.back() == '=') text.pop_back();
        return text;
    };
    // The session id goes into the JSON unescaped, so it must not hold quotes or backslashes. A
    // random jti makes two tokens for one session differ, which matters because tokens are looked
    // up by their text. The last part is random text and not a signature.
    return part(R"({"alg":"HS256","typ":"JWT"})") + "." +
           part(R"({"session_id":")" + sessionId + R"(","jti":")" + newUuidText() + R"("})") + "." +
           part(newUuidText());
}

// The token is registered before it is returned, so userIdForToken knows it straight away.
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
    // Counted before the look-up, so unknown tokens raise the count as well.
    ++tokenChecks_;
    auto it = tokens_.find(token);
    if (it == tokens_.end()) co_return std::nullopt;
    co_return it->second;
}

asio::awaitable<std::optional<BackendAccess::Session>> FakeBackend::currentSession() { co_return session; }

namespace {

// Makes a call the fake does not support fail with the backend's own error type, instead of
// returning an empty answer that could pass for real data.
[[noreturn]] void notServed() { throw BackendAccessError("not served by the fake backend"); }

}  // namespace

asio::awaitable<boost::json::value> FakeBackend::selectMachines(Uuid) {
    // Throws, so the co_return below is never reached, but it is what makes this function a
    // coroutine. Without it the error would be thrown by the call itself and not when the result
    // is awaited. The stubs that follow work the same way.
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
    // Waits for the hook, so a test can keep an interrupt pending; the session id is the call's
    // one argument.
    auto call = named("interruptEngineSession");
    call.arguments.push_back(std::move(sessionId));
    co_await log_->awaitHandler(std::move(call));
}

asio::awaitable<void> RecordingSudoPasswordManager::setSendPacket(SendPacket callback) {
    // Kept where a test can reach it, to send packets as the password manager would.
    sendPacket = std::move(callback);
    log_->record(named("setSendPacket"));
    co_return;
}

asio::awaitable<void> RecordingSudoPasswordManager::handleResponse(WSPacket packet) {
    // Recorded under a name that differs from the method's, so tests must look for
    // "sudoHandleResponse".
    auto call = named("sudoHandleResponse");
    call.packet.emplace(std::move(packet));
    co_await log_->awaitHandler(std::move(call));
}

asio::awaitable<std::optional<PreparedCommand>> RecordingSudoPasswordManager::prepareCommand(std::string command,
                                                                                             std::string folder) {
    auto call = named("prepareCommand");
    // Copied and not moved, because the command is still needed for the result below.
    call.arguments = {command, folder};
    log_->record(std::move(call));
    // Hands the command back unchanged: "ls" in "/tmp" records both texts and returns "ls" with
    // nothing beside it.
    co_return PreparedCommand{std::move(command), std::nullopt};
}

asio::awaitable<void> RecordingSudoPasswordManager::handleTerminalOutput(std::string sessionId, std::string output) {
    auto call = named("handleTerminalOutput");
    call.arguments = {std::move(sessionId), std::move(output)};
    // Recorded without the hook, so a test that blocks handlers does not hold up terminal output.
    log_->record(std::move(call));
    co_return;
}

void RecordingPushNotifications::showLocalNotification(std::string title, std::string body) {
    // Title first, then body; nothing is shown on the screen.
    log_->record(Call{"showLocalNotification", {}, {}, {std::move(title), std::move(body)}});
}

void RecordingPushNotifications::notifySystemPrompt(std::string text) {
    log_->record(Call{"notifySystemPrompt", {}, {}, {std::move(text)}});
}

// Plays a scripted click. An id outside clickableIds gives notFound, whatever the label. With "d1"
// in that list and "Allow" in vanishedLabels, clicking "Allow" on "d1" gives notPressed and
// another label gives pressed.
void ScriptedDialogDetector::clickButton(const std::string& dialogId, const std::string& label, ClickDone done) {
    // Noted before the outcome is worked out, so clicks that find nothing are kept too, and
    // repeated ones appear as often as they were made.
    clicks.emplace_back(dialogId, label);
    auto outcome = ClickOutcome::notFound;
    if (std::find(clickableIds.begin(), clickableIds.end(), dialogId) != clickableIds.end())
        outcome = std::find(vanishedLabels.begin(), vanishedLabels.end(), label) == vanishedLabels.end()
                      ? ClickOutcome::pressed
                      : ClickOutcome::notPressed;
    // The answer comes before this method returns, so a caller must be ready for it by then.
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
    // Made anew on each call and not kept in a member here, so its calls are read from the shared
    // log.
    services.pushNotifications = std::make_shared<RecordingPushNotifications>(log);
    services.systemProbes = probes;
    services.powerAssertions = power;
    services.sleepWakeNotifier = sleepWake;
    services.keychain = keychain;
    services.homeFolder = "/home/tester";
    // Uses the log that the notifications also write to, which keeps handler calls and
    // notifications in one order.
    installRecordingHandlers(services, log, streaming);
    return services;
}

}  // namespace bexil::testing
