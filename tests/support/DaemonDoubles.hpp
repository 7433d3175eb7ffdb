#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/DaemonServices.hpp"
#include "support/FixedSystemProbes.hpp"
#include "support/ManualSleepWakeNotifier.hpp"
#include "support/MemoryKeychain.hpp"
#include "support/RecordingPowerAssertions.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil::testing {

// One call that reached a double: the operation's name, the client id when
// it was given one, and the packet (or the arguments) it carried.
struct Call {
    std::string name;
    std::optional<std::string> clientId;
    std::optional<WSPacket> packet;
    std::vector<std::string> arguments;
};

// Shared by the doubles of one test. A hook, when set, runs inside every
// awaited handler before it records its end, so tests can hold a handler.
class CallLog {
public:
    using Hook = std::function<boost::asio::awaitable<void>(const Call&)>;

    void record(Call call);
    std::vector<Call> calls() const;
    std::vector<std::string> names() const;
    // Names of the calls that have finished, in the order they finished.
    std::vector<std::string> finished() const;
    void clear();

    void setHook(Hook hook) { hook_ = std::move(hook); }
    boost::asio::awaitable<void> awaitHandler(Call call);

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::string> finished_;
    Hook hook_;
};

// The five handler families, recording every call; the stream family holds a
// stream while `*streaming` is true.
void installRecordingHandlers(DaemonServices& services, std::shared_ptr<CallLog> log,
                              std::shared_ptr<bool> streaming = std::make_shared<bool>(false));

// Puts `make` in the place of the family named `name`, which must be there.
void replaceFamily(DaemonServices& services, std::string_view name, FamilyFactory::Make make);

// The relay link as routing sees it: every text frame decoded, every binary
// frame kept, `connected` as the test sets it, and the link operations
// recorded by name ("connect", "forceReconnect", "setAuthToken",
// "disconnect", "setCallbacks").
class RecordingRelayLink final : public RelayLink {
public:
    // Runs inside forceReconnect, so a test can hold it.
    using Hook = std::function<boost::asio::awaitable<void>()>;

    boost::asio::awaitable<bool> isConnected() override;
    void sendText(std::string text) override;
    void sendBinary(Bytes bytes, std::function<void(bool)> done) override;
    boost::asio::awaitable<void> setCallbacks(Callbacks callbacks) override;
    boost::asio::awaitable<void> connect(std::string token, std::optional<MachineAuthIdentity> identity) override;
    boost::asio::awaitable<void> forceReconnect() override;
    boost::asio::awaitable<void> setAuthToken(std::string token) override;
    boost::asio::awaitable<void> disconnect() override;

    void setConnected(bool connected);
    std::vector<WSPacket> packets() const;
    std::vector<std::string> texts() const;
    std::vector<Bytes> binaries() const;
    void clear();

    std::vector<std::string> operations() const;
    // How often routing has asked whether the link is up.
    std::size_t connectionChecks() const;
    // The token and identity of the last connect, the last token set.
    std::optional<std::string> connectToken() const;
    std::optional<MachineAuthIdentity> connectIdentity() const;
    std::optional<std::string> authToken() const;
    Callbacks callbacks() const;
    void setForceReconnectHook(Hook hook) { forceReconnectHook_ = std::move(hook); }

private:
    mutable std::mutex mutex_;
    bool connected_ = false;
    std::size_t connectionChecks_ = 0;
    std::vector<std::string> texts_;
    std::vector<Bytes> binaries_;
    Callbacks callbacks_;
    std::vector<std::string> operations_;
    std::optional<std::string> connectToken_;
    std::optional<MachineAuthIdentity> connectIdentity_;
    std::optional<std::string> authToken_;
    Hook forceReconnectHook_;
};

// Tokens known to the test, each belonging to one account.
class FakeBackend final : public BackendAccess {
public:
    void addToken(std::string token, Uuid user);
    // A JWT-shaped access token of `user` from the sign-in `sessionId`,
    // known from now on; its signature is nobody's.
    std::string issueToken(Uuid user, const std::string& sessionId);
    // The same shape, known to nobody.
    static std::string jwtShaped(const std::string& sessionId);
    // How often a token was asked about.
    std::size_t tokenChecks() const;
    boost::asio::awaitable<std::optional<Uuid>> userIdForToken(std::string token) override;
    boost::asio::awaitable<std::optional<Session>> currentSession() override;
    // The table, procedure and refresh operations are not served: each fails.
    boost::asio::awaitable<boost::json::value> selectMachines(Uuid userId) override;
    boost::asio::awaitable<void> updateMachine(Uuid machineId, boost::json::object columns) override;
    boost::asio::awaitable<boost::json::value> insertMachine(boost::json::object columns) override;
    boost::asio::awaitable<boost::json::value> selectMachinePublicKeys(Uuid machineId) override;
    boost::asio::awaitable<void> registerMachinePublicKey(boost::json::object params) override;
    boost::asio::awaitable<std::string> refreshSession() override;
    void markMachineOfflineBlocking(const Uuid&, const std::string&, const boost::json::object&,
                                    std::chrono::milliseconds) noexcept override {}
    std::optional<Session> session;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Uuid> tokens_;
    std::size_t tokenChecks_ = 0;
};

class RecordingAgentServices final : public AgentServices {
public:
    explicit RecordingAgentServices(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    boost::asio::awaitable<std::vector<std::string>> detectAll() override { co_return detected; }
    boost::asio::awaitable<bool> isOpenClawInstalled() override { co_return openClawInstalled; }
    boost::asio::awaitable<void> interruptEngineSession(std::string sessionId) override;

    std::vector<std::string> detected;
    bool openClawInstalled = false;

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingSudoPasswordManager final : public SudoPasswordManager {
public:
    explicit RecordingSudoPasswordManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    boost::asio::awaitable<void> setSendPacket(SendPacket sendPacket) override;
    boost::asio::awaitable<void> handleResponse(WSPacket packet) override;
    boost::asio::awaitable<std::optional<PreparedCommand>> prepareCommand(std::string command,
                                                                          std::string folder) override;
    boost::asio::awaitable<void> handleTerminalOutput(std::string sessionId, std::string output) override;

    // The callback the daemon installed for the broker's prompts.
    SendPacket sendPacket;

private:
    std::shared_ptr<CallLog> log_;
};

class RecordingPushNotifications final : public PushNotificationService {
public:
    explicit RecordingPushNotifications(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void showLocalNotification(std::string title, std::string body) override;
    void notifySystemPrompt(std::string text) override;

private:
    std::shared_ptr<CallLog> log_;
};

// A detector the test drives: it reports what the test tells it to, and
// clicks succeed only for the dialog ids the test allows, and there only on
// buttons that have not vanished.
class ScriptedDialogDetector final : public SystemDialogDetector {
public:
    void setOnDialogAppeared(std::function<void(Dialog)> callback) override { appeared = std::move(callback); }
    void setOnDialogDismissed(std::function<void(std::string)> callback) override { dismissed = std::move(callback); }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void clickButton(const std::string& dialogId, const std::string& label, ClickDone done) override;

    std::function<void(Dialog)> appeared;
    std::function<void(std::string)> dismissed;
    std::vector<std::string> clickableIds;
    std::vector<std::string> vanishedLabels;
    std::vector<std::pair<std::string, std::string>> clicks;
    int starts = 0;
    int stops = 0;
};

// A monitor whose reading the test sets and whose callback the test fires.
class ScriptedPermissionMonitor final : public PermissionMonitor {
public:
    void setOnChange(OnChange onChange) override { this->onChange = std::move(onChange); }
    void start() override { ++starts; }
    void cancelPolling() override { ++cancels; }
    boost::asio::awaitable<BexilPermissions> readCurrentPermissions() override { co_return current; }

    OnChange onChange;
    BexilPermissions current;
    int starts = 0;
    int cancels = 0;
};

// Services with a recording double in every slot.
struct RecordingServices {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<RecordingRelayLink> relay = std::make_shared<RecordingRelayLink>();
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<RecordingAgentServices> agents = std::make_shared<RecordingAgentServices>(log);
    std::shared_ptr<ScriptedDialogDetector> dialogs = std::make_shared<ScriptedDialogDetector>();
    std::shared_ptr<ScriptedPermissionMonitor> permissions = std::make_shared<ScriptedPermissionMonitor>();
    std::shared_ptr<RecordingSudoPasswordManager> sudo = std::make_shared<RecordingSudoPasswordManager>(log);
    std::shared_ptr<FixedSystemProbes> probes = std::make_shared<FixedSystemProbes>();
    std::shared_ptr<RecordingPowerAssertions> power = std::make_shared<RecordingPowerAssertions>();
    std::shared_ptr<ManualSleepWakeNotifier> sleepWake = std::make_shared<ManualSleepWakeNotifier>();
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();

    // Whether the recording stream family holds a stream; main actor.
    std::shared_ptr<bool> streaming = std::make_shared<bool>(false);

    // A filled services struct; `certificates` and the LAN port are left to
    // the test.
    DaemonServices make();
};

}  // namespace bexil::testing
