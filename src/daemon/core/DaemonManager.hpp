#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/ChannelRequests.hpp"
#include "daemon/core/Connections.hpp"
#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/DaemonServices.hpp"
#include "daemon/core/PacketRouter.hpp"
#include "daemon/core/Presence.hpp"
#include "daemon/core/PublishedState.hpp"
#include "daemon/core/Runtime.hpp"
#include "daemon/core/SecureChannels.hpp"
#include "daemon/core/SystemEvents.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Bytes.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// The daemon: one object for the life of the application, on the main actor.
// It owns the parts that each keep one concern (published state, secure
// channels, the router, presence, the two connections, system events) and
// the handler families it is handed, and brings them up and down together.
// Families see it only as their DaemonContext, which it implements by
// handing on to its parts. Everything runs on the main actor's thread;
// other threads post to it (post(), postLog()).
class DaemonManager final : public DaemonContext, public std::enable_shared_from_this<DaemonManager> {
public:
    // The client id of everything that comes through the relay.
    static constexpr std::string_view kRelayClientId = bexil::kRelayClientId;

    // Construction starts nothing: no server, no timer, no request. Throws
    // MissingDaemonServiceError naming a required service that is absent.
    static std::shared_ptr<DaemonManager> create(Runtime& runtime, DaemonServices services);
    ~DaemonManager();
    DaemonManager(const DaemonManager&) = delete;
    DaemonManager& operator=(const DaemonManager&) = delete;

    // ---- The parts ----
    PublishedState& state() noexcept { return state_; }
    const PublishedState& state() const noexcept { return state_; }
    PacketRouter& router() noexcept { return router_; }
    const PacketRouter& router() const noexcept { return router_; }
    SecureChannels& channels() noexcept { return channels_; }
    const SecureChannels& channels() const noexcept { return channels_; }
    Presence& presence() noexcept { return presence_; }
    const Presence& presence() const noexcept { return presence_; }
    Connections& connections() noexcept { return connections_; }
    const Connections& connections() const noexcept { return connections_; }
    SystemEvents& systemEvents() noexcept { return systemEvents_; }
    const SystemEvents& systemEvents() const noexcept { return systemEvents_; }

    // ---- Start and stop ----
    // Brings the daemon up: LAN server, registration, relay, timers,
    // watchers, the agents announcement. Never fails as a whole; a second
    // call while starting or running returns at once. A stop that comes
    // while it runs wins: the start ends without running.
    boost::asio::awaitable<void> start();
    // Stops the watchers and timers at once and takes the machine offline,
    // the relay down and the LAN server down in a task of its own.
    void stop();
    // ---- Relay phones ----
    // A pairing this computer has shown: for 15 minutes its token and its
    // code each prove a phone's first session through the relay, once.
    void notePairingCreated(std::string token, std::string connectionCode) {
        channels_.relayPhones().notePairing(std::move(token), std::move(connectionCode));
    }
    // The owner signed out or deleted the account: no phone proves itself
    // through the relay with what it was given before.
    void forgetRelayPhones() { channels_.relayPhones().forgetAll(); }

    // The blocking last word at termination; see Presence.
    void markOfflineOnQuit() { presence_.markOfflineOnQuit(); }
    // Ends every child the daemon started that still runs, in place: the
    // last step of a quit.
    void endChildren() {
        if (children_) children_->endAll();
    }
    // `done` on the main actor once the network half of every stop so far
    // has ended, and a start that a stop cut short has undone itself; at
    // once when nothing of the kind runs. Call after stop().
    void whenStopFinished(std::function<void()> done);
    bool isStarting() const noexcept { return isStarting_; }

    // The sudo broker's prompts go to the last active client at the moment
    // of sending.
    boost::asio::awaitable<void> installSudoPrompts();

    // ---- DaemonContext, handed on to the parts ----
    std::weak_ptr<DaemonContext> weakContext() override { return std::shared_ptr<DaemonContext>(shared_from_this()); }
    void send(const WSPacket& packet, const std::string& clientId) override { router_.send(packet, clientId); }
    void broadcast(const WSPacket& packet) override { router_.broadcast(packet); }
    void sendToLastActiveClient(const WSPacket& packet) override { router_.sendToLastActiveClient(packet); }
    void sendPacedToLastActiveClient(const WSPacket& packet, SendReceipt receipt) override {
        router_.sendPacedToLastActiveClient(packet, std::move(receipt));
    }
    void broadcastBinary(Bytes frame, std::function<void(bool sent)> done) override {
        router_.broadcastBinary(std::move(frame), std::move(done));
    }
    void sendFrameToRelay(ByteView tag, Bytes body, std::function<void(bool sent)> done) override {
        router_.sendFrameToRelay(tag, std::move(body), std::move(done));
    }
    void log(std::string_view message) override { state_.log(message); }
    void postLog(std::string message) override;
    void post(std::function<void()> fn) override;
    boost::asio::any_io_executor mainExecutor() override { return runtime_.mainExecutor(); }
    boost::asio::any_io_executor actorExecutor() override { return runtime_.actorContext().get_executor(); }
    boost::asio::any_io_executor blockingExecutor() override { return runtime_.blockingExecutor(); }
    Clock& clock() noexcept override { return runtime_.clock(); }
    std::string expandTilde(std::string_view path) const override;
    const WorkspaceList& activeWorkspaces() const noexcept override { return state_.activeWorkspaces(); }
    const std::set<std::string>& registeredWorkspacePaths() const noexcept override {
        return registeredWorkspacePaths_;
    }
    void registerWorkspacePath(std::string path) override { registeredWorkspacePaths_.insert(std::move(path)); }
    const std::optional<Uuid>& machineId() const noexcept override { return state_.machineId(); }
    const std::optional<Uuid>& ownerUserId() const noexcept override { return presence_.ownerUserId(); }
    const std::vector<std::string>& detectedAgents() const noexcept override { return detectedAgents_; }
    const std::string& lastActiveClientId() const noexcept override { return router_.lastActiveClientId(); }
    std::optional<Clock::TimePoint> lastClientActivity() const override { return router_.lastClientActivity(); }

    Runtime& runtime() noexcept { return runtime_; }
    void setDetectedAgents(std::vector<std::string> agents) { detectedAgents_ = std::move(agents); }
    const std::shared_ptr<TLSCertificateManager>& certificates() const noexcept { return certificates_; }

    // The families, in the order they were made.
    const std::vector<std::unique_ptr<Family>>& families() const noexcept { return families_; }

private:
    struct PrivateTag {};

public:
    // Takes the services it and its parts use; the family factories stay
    // in `services` for create().
    DaemonManager(PrivateTag, Runtime& runtime, DaemonServices& services);

private:
    void makeFamilies(const DaemonServices& services);
    // The actions the daemon answers itself, ignores or answers as unknown.
    PacketRoutes ownRoutes();
    // The last phone has left: every family hears it, in turn.
    boost::asio::awaitable<void> lastPhoneGone();

    // Start's remaining steps after each wait give way to a stop that came
    // meanwhile; this undoes what the start did after that stop.
    boost::asio::awaitable<void> abandonStart();
    // The network half of stop, in its order; its caller counts it in
    // stopWaiters_ first.
    boost::asio::awaitable<void> finishStop();
    // Hands on to whenStopFinished()'s callers once nothing of a stop runs.
    void notifyStopFinished();

    Runtime& runtime_;

    // Services the daemon itself uses; the parts hold their own.
    std::shared_ptr<AgentServices> agents_;  // detection, OpenClaw, agent sessions
    std::shared_ptr<ChildRunner> children_;
    std::shared_ptr<BackendAccess> backend_;
    // The key exchange's answer goes to it unsealed.
    std::shared_ptr<RelayLink> relay_;
    std::shared_ptr<TLSCertificateManager> certificates_;
    std::shared_ptr<ProfileService> profileService_;
    std::shared_ptr<AgentTaskService> agentTaskService_;
    std::filesystem::path homeFolder_;
    std::shared_ptr<SudoPasswordManager> sudo_;

    std::set<std::string> registeredWorkspacePaths_;
    std::vector<std::string> detectedAgents_;
    bool isStarting_ = false;

    // The parts, each declared after those it is built on.
    PublishedState state_;
    SecureChannels channels_;
    PacketRouter router_;
    Presence presence_;
    Connections connections_;
    SystemEvents systemEvents_;
    ChannelRequests channelRequests_;

    // Their names, the owners in the route table, live as long as the table.
    std::vector<std::string> familyNames_;
    std::vector<std::unique_ptr<Family>> families_;

    // Counts stops, so a start can tell that one came while it waited.
    std::uint64_t stopCount_ = 0;
    // The network halves of stop under way, and who waits for their end.
    struct {
        int running = 0;
        std::vector<std::function<void()>> waiting;
    } stopWaiters_;
};

}  // namespace bexil
