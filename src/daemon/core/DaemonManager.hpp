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

#include "daemon/core/DaemonServices.hpp"
#include "daemon/core/DebugLog.hpp"
#include "daemon/core/EnvelopeOpener.hpp"
#include "daemon/core/MachineAuthIdentity.hpp"
#include "daemon/core/Runtime.hpp"
#include "daemon/core/TaskHandle.hpp"
#include "daemon/ui/BexilPermissions.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

class E2ECrypto;
class MachineKeyStore;
class WebSocketServer;
struct Workspace;
namespace stream {
class H264Encoder;
}
namespace workspace {
class WorkspaceOrchestrator;
}
namespace mobile {
class HotReloadService;
class ExpoAppRunner;
class FlutterAppRunner;
}  // namespace mobile

// The five properties the user interface observes.
enum class DaemonProperty { isRunning, activeWorkspaces, machineId, lastError, debugLog };

// The daemon: one object for the life of the application, on the main actor.
// Every field is read and written on the main actor's thread; other threads
// post to it (post(), postLog()). The LAN server and the relay hand it every
// packet; the handler families of the other subsystems answer through it.
class DaemonManager final : public std::enable_shared_from_this<DaemonManager> {
public:
    // The client id of everything that comes through the relay.
    static constexpr std::string_view kRelayClientId = "relay";
    static constexpr double laPushThrottle = 4.0;

    struct CPUTicks {
        double user = 0;
        double system = 0;
        double idle = 0;
        double nice = 0;
    };

    using Observer = std::function<void(DaemonProperty)>;
    using ObserverToken = std::uint64_t;
    using WorkspaceList = std::shared_ptr<const std::vector<Workspace>>;

    // Construction starts nothing: no server, no timer, no request.
    static std::shared_ptr<DaemonManager> create(Runtime& runtime, DaemonServices services);
    ~DaemonManager();
    DaemonManager(const DaemonManager&) = delete;
    DaemonManager& operator=(const DaemonManager&) = delete;

    Runtime& runtime() noexcept { return runtime_; }
    Clock& clock() noexcept { return runtime_.clock(); }
    // Runs `fn` on the main actor while the daemon exists.
    void post(std::function<void(DaemonManager&)> fn);

    // ---- Published state (main actor) ----
    bool isRunning() const noexcept { return isRunning_; }
    const WorkspaceList& activeWorkspaces() const noexcept { return activeWorkspaces_; }
    const std::optional<Uuid>& machineId() const noexcept { return machineId_; }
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
    void log(std::string_view message);
    // From any thread: appends the line on the main actor.
    void postLog(std::string message);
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
    // The dispatcher: records the client, switches on the action and awaits
    // the owning handler. Never fails.
    boost::asio::awaitable<void> handlePacket(WSPacket packet, std::string clientId);

    // ---- Packets out ----
    // One reply to one client: "relay" goes to the relay (sealed once its
    // end-to-end session is established), any other id to that LAN client.
    void send(const WSPacket& packet, const std::string& clientId);
    // To every authenticated LAN client and to the relay.
    void broadcast(const WSPacket& packet);
    // One video frame for the relay, sealed; dropped (done(false)) until the
    // relay's end-to-end session is established.
    void sendFrameToRelay(Bytes frame, std::function<void(bool sent)> done);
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

    // ---- Per-run services and wiring done by start ----
    // A new port monitor wired to this daemon, replacing any earlier one.
    void createPortMonitor();
    // The sudo broker's prompts go to the last active client at the moment
    // of sending.
    boost::asio::awaitable<void> installSudoPrompts();
    // A simulator rotation restarts the screen capture.
    void installRotateCallback();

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
    // Takes the display and system power assertions, one of each at most.
    void enableSleepPrevention();

    static constexpr std::chrono::seconds kQuitRequestTimeout{3};

    // ---- Relay ----
    boost::asio::awaitable<void> connectRelay();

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

    // ---- Fields shared with the handler families (main actor) ----
    std::set<std::string>& registeredWorkspacePaths() noexcept { return registeredWorkspacePaths_; }
    int connectedClients() const noexcept { return connectedClients_; }
    const std::optional<Uuid>& ownerUserId() const noexcept { return ownerUserId_; }
    void setOwnerUserId(std::optional<Uuid> id) { ownerUserId_ = std::move(id); }
    const std::shared_ptr<WebSocketServer>& wsServer() const noexcept { return wsServer_; }
    const std::shared_ptr<terminal::TerminalSessionManager>& terminalManager() const noexcept {
        return terminalManager_;
    }
    std::shared_ptr<workspace::WorkspaceOrchestrator>& orchestrator() noexcept { return orchestrator_; }
    const std::shared_ptr<stream::ScreenCaptureService>& screenCapture() const noexcept { return screenCapture_; }
    std::shared_ptr<stream::H264Encoder>& h264Encoder() noexcept { return h264Encoder_; }
    AgentServices& agentServices() noexcept { return *agents_; }
    const std::shared_ptr<stream::RemoteInputService>& remoteInput() const noexcept { return remoteInput_; }
    RelayLink& relayClient() noexcept { return *relayClient_; }
    std::unique_ptr<ScheduledTimer>& heartbeatTimer() noexcept { return heartbeatTimer_; }
    std::unique_ptr<ScheduledTimer>& tokenRefreshTimer() noexcept { return tokenRefreshTimer_; }
    std::optional<TaskHandle>& tokenRetryTask() noexcept { return tokenRetryTask_; }
    const std::unique_ptr<SleepWakeObservation>& sleepObserver() const noexcept { return sleepObserver_; }
    const std::unique_ptr<SleepWakeObservation>& wakeObserver() const noexcept { return wakeObserver_; }
    bool& isReconnectingRelay() noexcept { return isReconnectingRelay_; }
    const std::shared_ptr<terminal::PortMonitorService>& portMonitor() const noexcept { return portMonitor_; }
    std::shared_ptr<mobile::HotReloadService>& hotReloadService() noexcept { return hotReloadService_; }
    std::shared_ptr<mobile::ExpoAppRunner>& expoRunner() noexcept { return expoRunner_; }
    std::shared_ptr<mobile::FlutterAppRunner>& flutterRunner() noexcept { return flutterRunner_; }
    std::uint32_t& displaySleepAssertionID() noexcept { return displaySleepAssertionID_; }
    std::uint32_t& systemSleepAssertionID() noexcept { return systemSleepAssertionID_; }
    const std::string& lastActiveClientId() const noexcept { return lastActiveClientId_; }
    std::optional<std::string>& lastStreamStack() noexcept { return lastStreamStack_; }
    std::optional<std::string>& cachedAuthToken() noexcept { return cachedAuthToken_; }
    // Raw values of the detected engines, in catalogue order.
    const std::vector<std::string>& detectedAgents() const noexcept { return detectedAgents_; }
    void setDetectedAgents(std::vector<std::string> agents) { detectedAgents_ = std::move(agents); }
    std::vector<orchestration::SlashCommand>& detectedSlashCommands() noexcept { return detectedSlashCommands_; }
    E2ECrypto& e2e() noexcept { return *e2e_; }
    E2ECrypto& relayE2E() noexcept { return *relayE2E_; }
    stream::SystemDialogDetector& systemDialogDetector() noexcept { return *systemDialogDetector_; }
    const std::optional<stream::SystemDialogDetector::Dialog>& lastSystemDialog() const noexcept {
        return lastSystemDialog_;
    }
    PermissionMonitor& permissionMonitor() noexcept { return *permissionMonitor_; }
    const std::shared_ptr<AgentTaskService>& agentTaskService() const noexcept { return agentTaskService_; }
    std::map<std::string, Uuid>& sessionTaskMap() noexcept { return sessionTaskMap_; }
    std::map<std::string, WSPacket>& sessionLastEvent() noexcept { return sessionLastEvent_; }
    std::map<std::string, std::string>& codexApprovalTypeCache() noexcept { return codexApprovalTypeCache_; }
    const std::optional<Clock::TimePoint>& lastClientActivity() const noexcept { return lastClientActivity_; }
    std::unique_ptr<ScheduledTimer>& clientActivityTimer() noexcept { return clientActivityTimer_; }
    std::map<std::string, Clock::TimePoint>& lastLAPushTime() noexcept { return lastLAPushTime_; }
    std::optional<CPUTicks>& previousCPUTicks() noexcept { return previousCPUTicks_; }
    std::map<std::string, double>& sessionStartTimes() noexcept { return sessionStartTimes_; }
    std::map<std::string, double>& sessionContextPercent() noexcept { return sessionContextPercent_; }
    std::map<std::string, std::string>& sessionWorkspaceId() noexcept { return sessionWorkspaceId_; }
    const std::shared_ptr<ProfileService>& profileService() const noexcept { return profileService_; }
    std::shared_ptr<MachineKeyStore>& machineKeyStore() noexcept { return machineKeyStore_; }
    bool& isStarting() noexcept { return isStarting_; }
    std::optional<std::int64_t>& mobileViewportWindow() noexcept { return mobileViewportWindow_; }
    std::optional<std::uint32_t>& originalWindowId() noexcept { return originalWindowId_; }
    std::optional<std::uint32_t>& savedDesktopWindowId() noexcept { return savedDesktopWindowId_; }

    // The services the daemon calls.
    BackendAccess& backend() noexcept { return *backend_; }
    const std::shared_ptr<TLSCertificateManager>& certificates() const noexcept { return certificates_; }
    terminal::SudoPasswordManager& sudoPasswordManager() noexcept { return *sudo_; }
    orchestration::PushNotificationService& pushNotifications() noexcept { return *push_; }
    orchestration::SessionFileWatcher& sessionFileWatcher() noexcept { return *sessionFileWatcher_; }
    workspace::WorkspaceHandlers& workspaceHandlers() noexcept { return *workspaceHandlers_; }
    stream::StreamHandlers& streamHandlers() noexcept { return *streamHandlers_; }
    terminal::TerminalHandlers& terminalHandlers() noexcept { return *terminalHandlers_; }
    orchestration::AgentHandlers& agentHandlers() noexcept { return *agentHandlers_; }
    mobile::MobileHandlers& mobileHandlers() noexcept { return *mobileHandlers_; }

private:
    struct PrivateTag {};

public:
    DaemonManager(PrivateTag, Runtime& runtime, DaemonServices services);

private:
    struct QueuedPacket {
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
    boost::asio::awaitable<void> dispatchInline(const WSPacket& packet, const std::string& clientId);
    boost::asio::awaitable<void> handleKeyExchange(const WSPacket& packet);
    boost::asio::awaitable<void> handleSudoResponse(const WSPacket& packet);
    boost::asio::awaitable<void> handleSlashCommandsRequest(const WSPacket& packet, const std::string& clientId);
    void sendUnknownAction(const WSPacket& packet, const std::string& clientId);
    // The inner packet of an "e2e:encrypted" envelope; logs and gives nothing
    // when it cannot be opened.
    std::optional<WSPacket> openEnvelope(const WSPacket& envelope, const std::string& clientId);
    void receiveOpened(WSPacket packet, std::string clientId, bool sealed);
    void enqueue(WSPacket packet, std::string clientId, bool sealed);
    boost::asio::awaitable<void> drainLane(std::string clientId);

    // Routing to the relay: sealed once the session is established, else
    // only relay-level packets go.
    void sendToRelay(const WSPacket& packet);

    std::string expandTilde(std::string_view path) const;
    std::string agentsText() const;

    // Start's remaining steps after each wait give way to a stop that came
    // meanwhile; this undoes what the start did after that stop.
    boost::asio::awaitable<void> abandonStart();
    // The network half of stop, in its order.
    boost::asio::awaitable<void> finishStop();
    void handleRelayConnectionState(bool connected, int attempts);
    // The identity the relay signs in with; nothing without a key store or
    // a machine id.
    std::optional<MachineAuthIdentity> machineIdentity(const Uuid& userId) const;
    void releaseSleepPrevention();
    void runWakeSequence();

    Runtime& runtime_;

    // Fields, in the order the user interface and the handlers know them.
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
    std::shared_ptr<terminal::TerminalSessionManager> terminalManager_;
    std::shared_ptr<workspace::WorkspaceOrchestrator> orchestrator_;
    std::shared_ptr<stream::ScreenCaptureService> screenCapture_;
    std::shared_ptr<stream::H264Encoder> h264Encoder_;
    std::shared_ptr<AgentServices> agents_;  // detection, OpenClaw, agent sessions
    std::shared_ptr<stream::RemoteInputService> remoteInput_;
    std::shared_ptr<RelayLink> relayClient_;
    std::unique_ptr<ScheduledTimer> heartbeatTimer_;
    std::unique_ptr<ScheduledTimer> tokenRefreshTimer_;
    std::optional<TaskHandle> tokenRetryTask_;
    std::unique_ptr<SleepWakeObservation> sleepObserver_;
    std::unique_ptr<SleepWakeObservation> wakeObserver_;
    bool isReconnectingRelay_ = false;
    std::shared_ptr<terminal::PortMonitorService> portMonitor_;
    std::shared_ptr<mobile::HotReloadService> hotReloadService_;
    std::shared_ptr<mobile::ExpoAppRunner> expoRunner_;
    std::shared_ptr<mobile::FlutterAppRunner> flutterRunner_;
    std::uint32_t displaySleepAssertionID_ = 0;
    std::uint32_t systemSleepAssertionID_ = 0;
    std::string lastActiveClientId_{kRelayClientId};
    std::optional<std::string> lastStreamStack_;
    std::optional<std::string> cachedAuthToken_;
    std::vector<std::string> detectedAgents_;
    std::vector<orchestration::SlashCommand> detectedSlashCommands_;
    std::shared_ptr<E2ECrypto> e2e_;
    std::shared_ptr<E2ECrypto> relayE2E_;
    // Declared after the two sessions they open.
    EnvelopeOpener lanEnvelopes_{e2e_};
    EnvelopeOpener relayEnvelopes_{relayE2E_};
    std::shared_ptr<stream::SystemDialogDetector> systemDialogDetector_;
    std::optional<stream::SystemDialogDetector::Dialog> lastSystemDialog_;
    std::shared_ptr<PermissionMonitor> permissionMonitor_;
    std::shared_ptr<AgentTaskService> agentTaskService_;
    std::map<std::string, Uuid> sessionTaskMap_;
    std::map<std::string, WSPacket> sessionLastEvent_;
    std::map<std::string, std::string> codexApprovalTypeCache_;
    std::optional<Clock::TimePoint> lastClientActivity_;
    std::unique_ptr<ScheduledTimer> clientActivityTimer_;
    std::map<std::string, Clock::TimePoint> lastLAPushTime_;
    std::optional<CPUTicks> previousCPUTicks_;
    std::map<std::string, double> sessionStartTimes_;
    std::map<std::string, double> sessionContextPercent_;
    std::map<std::string, std::string> sessionWorkspaceId_;
    std::shared_ptr<ProfileService> profileService_;
    std::shared_ptr<MachineKeyStore> machineKeyStore_;
    bool isStarting_ = false;
    std::optional<std::int64_t> mobileViewportWindow_;
    std::optional<std::uint32_t> originalWindowId_;
    std::optional<std::uint32_t> savedDesktopWindowId_;

    // Services and handler families.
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
    std::shared_ptr<orchestration::SessionFileWatcher> sessionFileWatcher_;
    std::function<std::shared_ptr<terminal::PortMonitorService>(terminal::PortMonitorService::Callbacks)>
        makePortMonitor_;
    std::unique_ptr<workspace::WorkspaceHandlers> workspaceHandlers_;
    std::unique_ptr<stream::StreamHandlers> streamHandlers_;
    std::unique_ptr<terminal::TerminalHandlers> terminalHandlers_;
    std::unique_ptr<orchestration::AgentHandlers> agentHandlers_;
    std::unique_ptr<mobile::MobileHandlers> mobileHandlers_;

    std::map<ObserverToken, Observer> observers_;
    ObserverToken nextObserverToken_ = 1;
    std::map<std::string, Lane> lanes_;

    // A retry whose handle a successful refresh dropped: it still runs once,
    // unless a later failure schedules the next one, which replaces it.
    std::optional<TaskHandle> droppedTokenRetry_;
    // Counts stops, so a start can tell that one came while it waited.
    std::uint64_t stopCount_ = 0;
};

}  // namespace bexil
