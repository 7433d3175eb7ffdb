#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/DaemonServices.hpp"
#include "daemon/core/DebugLog.hpp"
#include "daemon/core/EnvelopeOpener.hpp"
#include "daemon/core/MachineAuthIdentity.hpp"
#include "daemon/core/MessageRateWindow.hpp"
#include "daemon/core/RouteTable.hpp"
#include "daemon/core/Runtime.hpp"
#include "daemon/core/TaskHandle.hpp"
#include "daemon/core/families/BexilPermissions.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

class E2ECrypto;
class MachineKeyStore;
class WebSocketServer;
struct Workspace;

// The five properties the user interface observes.
enum class DaemonProperty { isRunning, activeWorkspaces, machineId, lastError, debugLog };

// The daemon: one object for the life of the application, on the main actor.
// Every field is read and written on the main actor's thread; other threads
// post to it (post(), postLog()). The LAN server and the relay hand it every
// packet; it routes each to the handler family that owns it. Families see it
// only as their DaemonContext, with the books they share.
class DaemonManager final : public DaemonContext, public std::enable_shared_from_this<DaemonManager> {
public:
    // The client id of everything that comes through the relay.
    static constexpr std::string_view kRelayClientId = "relay";
    static constexpr double laPushThrottle = AgentSessionBook::laPushThrottle;

    using Observer = std::function<void(DaemonProperty)>;
    using ObserverToken = std::uint64_t;

    // Construction starts nothing: no server, no timer, no request. Throws
    // MissingDaemonServiceError naming a required service that is absent.
    static std::shared_ptr<DaemonManager> create(Runtime& runtime, DaemonServices services);
    ~DaemonManager();
    DaemonManager(const DaemonManager&) = delete;
    DaemonManager& operator=(const DaemonManager&) = delete;

    Runtime& runtime() noexcept { return runtime_; }
    Clock& clock() noexcept override { return runtime_.clock(); }
    boost::asio::any_io_executor mainExecutor() override { return runtime_.mainExecutor(); }
    boost::asio::any_io_executor actorExecutor() override { return runtime_.actorContext().get_executor(); }
    boost::asio::any_io_executor blockingExecutor() override { return runtime_.blockingExecutor(); }
    // Runs `fn` on the main actor while the daemon exists.
    void post(std::function<void(DaemonManager&)> fn);
    void post(std::function<void()> fn) override;
    std::weak_ptr<DaemonContext> weakContext() override { return std::shared_ptr<DaemonContext>(shared_from_this()); }

    // ---- Published state (main actor) ----
    bool isRunning() const noexcept { return isRunning_; }
    const WorkspaceList& activeWorkspaces() const noexcept override { return activeWorkspaces_; }
    const std::optional<Uuid>& machineId() const noexcept override { return machineId_; }
    const std::optional<std::string>& lastError() const noexcept { return lastError_; }
    const std::string& debugLog() const noexcept { return debugLog_.text(); }

    void setRunning(bool running);
    void setActiveWorkspaces(WorkspaceList workspaces);
    void setMachineId(std::optional<Uuid> id);
    void setLastError(std::optional<std::string> error);

    // Observers hear of a change before the value changes.
    ObserverToken addObserver(Observer observer);
    void removeObserver(ObserverToken token);

    // ---- Debug log ----
    // Appends one line; main actor only.
    void log(std::string_view message) override;
    // From any thread: appends the line on the main actor.
    void postLog(std::string message) override;
    // Hands every new line, time stamp and line feed included, to `echo` as
    // well; main actor only. A program without windows prints them.
    void setLogEcho(std::function<void(std::string_view line)> echo) { logEcho_ = std::move(echo); }

    // ---- Packets in ----
    // The transport entry (LAN server and relay), main actor: packets of one
    // client are handled one after another in arrival order. Envelopes are
    // opened on arrival. Answers that earlier requests may be waiting for
    // (sudo passwords, agent answers, interrupts, "ping") do not queue
    // behind them.
    void receivePacket(WSPacket packet, std::string clientId);
    // The dispatcher: records the client, looks up the action's route and
    // runs its handler. Never fails.
    boost::asio::awaitable<void> handlePacket(WSPacket packet, std::string clientId);

    // ---- Packets out ----
    // One reply to one client: "relay" goes to the relay (sealed once its
    // end-to-end session is established), any other id to that LAN client.
    void send(const WSPacket& packet, const std::string& clientId) override;
    // To every authenticated LAN client and to the relay.
    void broadcast(const WSPacket& packet) override;
    void sendToLastActiveClient(const WSPacket& packet) override;
    void sendPacedToLastActiveClient(const WSPacket& packet, SendReceipt receipt) override;
    // One video frame to every authenticated LAN client.
    void broadcastBinary(Bytes frame, std::function<void(bool sent)> done) override;
    // One video frame for the relay, sealed; dropped (done(false)) until the
    // relay's end-to-end session is established.
    void sendFrameToRelay(ByteView tag, Bytes body, std::function<void(bool sent)> done) override;
    // "agents:detected", then "openclaw:status", to one client.
    boost::asio::awaitable<void> sendGreeting(std::string clientId);

    // ---- LAN sessions ----
    boost::asio::awaitable<void> startWebSocketServer();
    boost::asio::awaitable<bool> validateClientToken(std::string token);
    // Extra "auth:success" keys: the LAN end-to-end key, its signature and
    // the certificate. Runs on the blocking pool.
    boost::asio::awaitable<WSPacket::Payload> makeAuthSuccessPayload(WSPacket authPacket);
    boost::asio::awaitable<void> handleLANClientConnected(std::string clientId);
    boost::asio::awaitable<void> handleLANClientDisconnected(std::string clientId);

    // ---- System events ----
    void broadcastPermissionsStatus(const BexilPermissions& current);
    void handlePermissionChange(const BexilPermissions& previous, const BexilPermissions& current);
    void handleSystemDialogDetected(const stream::SystemDialogDetector::Dialog& dialog);
    void handleSystemDialogDismissed(const std::string& dialogId);
    void handleSystemDialogClickButton(const WSPacket& packet);
    // The monitor callbacks that start installs; they hold the daemon weakly.
    void installSystemDialogCallbacks();
    void installPermissionCallback();

    // ---- Wiring done by start ----
    // The sudo broker's prompts go to the last active client at the moment
    // of sending.
    boost::asio::awaitable<void> installSudoPrompts();

    // ---- Start and stop ----
    // Brings the daemon up: LAN server, registration, relay, timers,
    // watchers, the agents announcement. Never fails as a whole; a second
    // call while starting or running returns at once. A stop that comes
    // while it runs wins: the start ends without running.
    boost::asio::awaitable<void> start();
    // Stops the watchers and timers at once and takes the machine offline,
    // the relay down and the LAN server down in a task of its own.
    void stop();
    // The blocking last word at termination: the row "offline", at most
    // kQuitRequestTimeout. Only on the main actor's thread, or while nothing
    // runs the main actor.
    void markOfflineOnQuit();
    // `done` on the main actor once the network half of every stop so far
    // has ended, and a start that a stop cut short has undone itself; at
    // once when nothing of the kind runs. Call after stop().
    void whenStopFinished(std::function<void()> done);
    // Takes the display and system power assertions, one of each at most.
    void enableSleepPrevention();

    static constexpr std::chrono::seconds kQuitRequestTimeout{3};

    // ---- Relay ----
    boost::asio::awaitable<void> connectRelay();
    boost::asio::awaitable<void> forceRelayReconnect() { co_await relayClient_->forceReconnect(); }

    // ---- Machine row and key ----
    boost::asio::awaitable<void> registerMachine();
    boost::asio::awaitable<void> ensureMachinePublicKey(Uuid machineId);
    // Rotates the machine key; false when it could not be done.
    boost::asio::awaitable<bool> rotateMachineKeypair();

    // ---- Presence ----
    static constexpr std::chrono::seconds kHeartbeatInterval{30};
    static constexpr std::chrono::seconds kTokenRefreshInterval{2700};
    static constexpr std::chrono::seconds kTokenRetryDelay{300};

    boost::asio::awaitable<void> updateMachineStatus(std::string status);
    void startHeartbeatTimer();
    void startTokenRefreshTimer();
    void observeSleepWake();
    void removeSleepWakeObservers();
    boost::asio::awaitable<void> sendHeartbeat();
    boost::asio::awaitable<void> refreshAuthToken();

    // ---- The daemon's own state (main actor), read by tests and the UI ----
    const std::set<std::string>& registeredWorkspacePaths() const noexcept override {
        return registeredWorkspacePaths_;
    }
    void registerWorkspacePath(std::string path) override { registeredWorkspacePaths_.insert(std::move(path)); }
    int connectedClients() const noexcept { return connectedClients_; }
    const std::optional<Uuid>& ownerUserId() const noexcept override { return ownerUserId_; }
    void setOwnerUserId(std::optional<Uuid> id) { ownerUserId_ = std::move(id); }
    const std::shared_ptr<WebSocketServer>& wsServer() const noexcept { return wsServer_; }
    const RelayLink& relayClient() const noexcept { return *relayClient_; }
    const std::unique_ptr<ScheduledTimer>& heartbeatTimer() const noexcept { return heartbeatTimer_; }
    const std::unique_ptr<ScheduledTimer>& tokenRefreshTimer() const noexcept { return tokenRefreshTimer_; }
    const std::optional<TaskHandle>& tokenRetryTask() const noexcept { return tokenRetryTask_; }
    const std::unique_ptr<SleepWakeObservation>& sleepObserver() const noexcept { return sleepObserver_; }
    const std::unique_ptr<SleepWakeObservation>& wakeObserver() const noexcept { return wakeObserver_; }
    bool isReconnectingRelay() const noexcept { return isReconnectingRelay_; }
    std::uint32_t displaySleepAssertionID() const noexcept { return displaySleepAssertionID_; }
    std::uint32_t systemSleepAssertionID() const noexcept { return systemSleepAssertionID_; }
    const std::string& lastActiveClientId() const noexcept override { return lastActiveClientId_; }
    const std::optional<std::string>& cachedAuthToken() const noexcept { return cachedAuthToken_; }
    void setCachedAuthToken(std::optional<std::string> token) { cachedAuthToken_ = std::move(token); }
    const std::vector<std::string>& detectedAgents() const noexcept override { return detectedAgents_; }
    void setDetectedAgents(std::vector<std::string> agents) { detectedAgents_ = std::move(agents); }
    const E2ECrypto& e2e() const noexcept { return *e2e_; }
    const E2ECrypto& relayE2E() const noexcept { return *relayE2E_; }
    const std::optional<stream::SystemDialogDetector::Dialog>& lastSystemDialog() const noexcept {
        return lastSystemDialog_;
    }
    const std::shared_ptr<MachineKeyStore>& machineKeyStore() const noexcept { return machineKeyStore_; }
    bool isStarting() const noexcept { return isStarting_; }
    const std::shared_ptr<TLSCertificateManager>& certificates() const noexcept { return certificates_; }

    // Who handles each action, and how.
    const RouteTable& routes() const noexcept { return routes_; }

    // The books the families share, as they stand.
    const AgentSessionBook& agentSessionBook() const noexcept { return agentSessions_; }
    const StreamBook& streamBook() const noexcept { return streamBook_; }
    const DevServerBook& devServerBook() const noexcept { return devServers_; }
    const MobileBook& mobileBook() const noexcept { return mobileBook_; }
    const std::optional<Clock::TimePoint>& lastClientActivity() const noexcept {
        return streamBook_.lastClientActivity;
    }

    std::string expandTilde(std::string_view path) const override;

private:
    struct PrivateTag {};

public:
    // Takes the services out of `services`, leaving the family factories.
    DaemonManager(PrivateTag, Runtime& runtime, DaemonServices& services);

private:
    struct QueuedPacket {
        WSPacket packet;
        bool sealed;
    };
    // A packet with its envelopes opened; `sealed` when it came in one.
    struct OpenedPacket {
        WSPacket packet;
        bool sealed;
    };
    struct Lane {
        std::deque<QueuedPacket> queue;
        bool running = false;
    };

    template <class T>
    void announce(DaemonProperty property, T& field, T value);

    // Dispatch; `sealed` marks a packet that came inside an envelope.
    boost::asio::awaitable<void> dispatch(WSPacket packet, std::string clientId, bool sealed);
    boost::asio::awaitable<void> handleKeyExchange(WSPacket packet, std::string clientId);
    boost::asio::awaitable<void> handleSudoResponse(WSPacket packet, std::string clientId);
    boost::asio::awaitable<void> handleSlashCommandsRequest(WSPacket packet, std::string clientId);
    void sendUnknownAction(const WSPacket& packet, const std::string& clientId);
    // The actions the daemon answers itself, ignores or answers as unknown.
    PacketRoutes ownRoutes();
    // Starts a request that answers when it is done; its failure is logged
    // as a failing handler's is.
    void answerWhenDone(boost::asio::awaitable<void> work, WSAction action);
    void logHandlerFailure(WSAction action);
    // The inner packet of an "e2e:encrypted" envelope; logs and gives nothing
    // when it cannot be opened.
    std::optional<WSPacket> openEnvelope(const WSPacket& envelope, const std::string& clientId);
    // The one opening path: every envelope around the packet, each with the
    // session of that client. Nothing when one does not open.
    std::optional<OpenedPacket> openEnvelopes(WSPacket packet, const std::string& clientId);
    void enqueue(WSPacket packet, std::string clientId, bool sealed);
    // The relay link's entry: the LAN's per-second budget, then the
    // transport entry as "relay".
    void receiveRelayPacket(WSPacket packet);
    boost::asio::awaitable<void> drainLane(std::string clientId);

    // Routing to the relay: sealed once the session is established, else
    // only relay-level packets go.
    void sendToRelay(const WSPacket& packet, SendReceipt receipt = nullptr);

    void makeFamilies(const DaemonServices& services);
    std::string agentsText() const;
    void requireServices(const DaemonServices& services) const;

    // Start's remaining steps after each wait give way to a stop that came
    // meanwhile; this undoes what the start did after that stop.
    boost::asio::awaitable<void> abandonStart();
    // The network half of stop, in its order; its caller counts it in
    // stopWaiters_ first.
    boost::asio::awaitable<void> finishStop();
    // Hands on to whenStopFinished()'s callers once nothing of a stop runs.
    void notifyStopFinished();
    void handleRelayConnectionState(bool connected, int attempts);
    // The identity the relay signs in with; nothing without a key store or
    // a machine id.
    std::optional<MachineAuthIdentity> machineIdentity(const Uuid& userId) const;
    void releaseSleepPrevention();
    void runWakeSequence();

    Runtime& runtime_;

    // Fields, in the order the user interface knows them; the state the
    // families share lives in the books below.
    bool isRunning_ = false;
    WorkspaceList activeWorkspaces_;
    std::set<std::string> registeredWorkspacePaths_;
    int connectedClients_ = 0;
    std::optional<Uuid> machineId_;
    std::optional<std::string> lastError_;
    std::optional<Uuid> ownerUserId_;
    DebugLog debugLog_;
    std::function<void(std::string_view)> logEcho_;
    std::shared_ptr<WebSocketServer> wsServer_;
    std::shared_ptr<AgentServices> agents_;  // detection, OpenClaw, agent sessions
    std::shared_ptr<RelayLink> relayClient_;
    std::unique_ptr<ScheduledTimer> heartbeatTimer_;
    std::unique_ptr<ScheduledTimer> tokenRefreshTimer_;
    std::optional<TaskHandle> tokenRetryTask_;
    std::unique_ptr<SleepWakeObservation> sleepObserver_;
    std::unique_ptr<SleepWakeObservation> wakeObserver_;
    bool isReconnectingRelay_ = false;
    std::uint32_t displaySleepAssertionID_ = 0;
    std::uint32_t systemSleepAssertionID_ = 0;
    std::string lastActiveClientId_{kRelayClientId};
    std::optional<std::string> cachedAuthToken_;
    std::vector<std::string> detectedAgents_;
    std::shared_ptr<E2ECrypto> e2e_;
    std::shared_ptr<E2ECrypto> relayE2E_;
    // Declared after the two sessions they open.
    EnvelopeOpener lanEnvelopes_{e2e_};
    EnvelopeOpener relayEnvelopes_{relayE2E_};
    // Everything the relay delivers shares one phone's budget: the relay
    // would otherwise be a way around the LAN's limit.
    MessageRateWindow relayWindow_;
    std::shared_ptr<stream::SystemDialogDetector> systemDialogDetector_;
    std::optional<stream::SystemDialogDetector::Dialog> lastSystemDialog_;
    std::shared_ptr<PermissionMonitor> permissionMonitor_;
    std::shared_ptr<AgentTaskService> agentTaskService_;
    std::shared_ptr<ProfileService> profileService_;
    std::shared_ptr<MachineKeyStore> machineKeyStore_;
    bool isStarting_ = false;

    // Services.
    std::shared_ptr<BackendAccess> backend_;
    std::shared_ptr<SystemProbes> probes_;
    std::shared_ptr<PowerAssertions> powerAssertions_;
    std::shared_ptr<SleepWakeNotifier> sleepWakeNotifier_;
    std::shared_ptr<Keychain> keychain_;
    std::shared_ptr<TLSCertificateManager> certificates_;
    std::shared_ptr<PortReclaimer> portReclaimer_;
    std::uint16_t lanPort_;
    std::filesystem::path homeFolder_;
    std::shared_ptr<terminal::SudoPasswordManager> sudo_;
    std::shared_ptr<orchestration::PushNotificationService> push_;

    // The books, declared before the families that hold references to them.
    AgentSessionBook agentSessions_;
    StreamBook streamBook_;
    MobileBook mobileBook_;
    DevServerBook devServers_;

    std::unique_ptr<workspace::WorkspaceHandlers> workspaceHandlers_;
    std::unique_ptr<stream::StreamHandlers> streamHandlers_;
    std::unique_ptr<terminal::TerminalHandlers> terminalHandlers_;
    std::unique_ptr<orchestration::AgentHandlers> agentHandlers_;
    std::unique_ptr<mobile::MobileHandlers> mobileHandlers_;
    // Every action's route, from the families' tables and the daemon's own.
    RouteTable routes_;

    std::map<ObserverToken, Observer> observers_;
    ObserverToken nextObserverToken_ = 1;
    std::map<std::string, Lane> lanes_;

    // A retry whose handle a successful refresh dropped: it still runs once,
    // unless a later failure schedules the next one, which replaces it.
    std::optional<TaskHandle> droppedTokenRetry_;
    // Counts stops, so a start can tell that one came while it waited.
    std::uint64_t stopCount_ = 0;
    // The network halves of stop under way, and who waits for their end.
    struct {
        int running = 0;
        std::vector<std::function<void()>> waiting;
    } stopWaiters_;
};

}  // namespace bexil
