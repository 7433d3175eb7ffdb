#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/BackendAccess.hpp"
#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/MachineAuthIdentity.hpp"
#include "daemon/core/PublishedState.hpp"
#include "daemon/core/RelayLink.hpp"
#include "daemon/core/Runtime.hpp"
#include "daemon/core/TaskHandle.hpp"
#include "platform/Clock.hpp"
#include "platform/Keychain.hpp"
#include "platform/PowerAssertions.hpp"
#include "platform/SleepWakeNotifier.hpp"
#include "platform/SystemProbes.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

class MachineKeyStore;

// The services presence works with.
struct PresenceServices {
    std::shared_ptr<BackendAccess> backend;
    std::shared_ptr<RelayLink> relay;
    std::shared_ptr<SystemProbes> probes;
    std::shared_ptr<PowerAssertions> power;
    std::shared_ptr<SleepWakeNotifier> sleepWake;
    std::shared_ptr<Keychain> keychain;
};

// The machine as the backend and the relay know it: its row, found or made
// and kept "online" by the heartbeat; the access token kept fresh; the
// machine key, published and rotated; the machine kept awake while the
// daemon runs, and brought back after it wakes. Main actor.
class Presence {
public:
    static constexpr std::chrono::seconds kHeartbeatInterval{30};
    static constexpr std::chrono::seconds kTokenRefreshInterval{2700};
    static constexpr std::chrono::seconds kTokenRetryDelay{300};
    static constexpr std::chrono::seconds kQuitRequestTimeout{3};
    // The pause before a failed registration is tried again, doubled after
    // each failure up to the longest.
    static constexpr std::chrono::seconds kRegisterRetryFirstDelay{5};
    static constexpr std::chrono::seconds kRegisterRetryLongestDelay{300};

    // What runs once a registration that failed at start succeeds.
    using Registered = std::function<boost::asio::awaitable<void>()>;

    Presence(Runtime& runtime, DaemonContext& daemon, PublishedState& state, PresenceServices services);
    ~Presence();
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // ---- The machine row and key ----
    // True once the row is found or made and the machine key is published.
    boost::asio::awaitable<bool> registerMachine();
    // Registers; while that fails, tries again in the background with a
    // growing pause until it succeeds or stop() is called, and then runs
    // `registered`.
    boost::asio::awaitable<void> registerMachineUntilDone(Registered registered);
    boost::asio::awaitable<bool> ensureMachinePublicKey(Uuid machineId);
    // Rotates the machine key and reconnects the relay with it; false when
    // it could not be done.
    boost::asio::awaitable<bool> rotateMachineKeypair();
    // The identity the relay signs in with; nothing without a key store or
    // a machine id.
    std::optional<MachineAuthIdentity> machineIdentity(const Uuid& userId) const;

    // ---- Keeping it fresh ----
    boost::asio::awaitable<void> updateMachineStatus(std::string status);
    // The heartbeat and token refresh timers, the sleep and wake observers
    // and the power assertions.
    void keepAlive();
    // Ends all of it at once: nothing is left to fire.
    void stop();
    void startHeartbeatTimer();
    void startTokenRefreshTimer();
    void observeSleepWake();
    void removeSleepWakeObservers();
    boost::asio::awaitable<void> sendHeartbeat();
    boost::asio::awaitable<void> refreshAuthToken();
    // Takes the display and system power assertions, one of each at most.
    void enableSleepPrevention();
    void releaseSleepPrevention();
    // The blocking last word at termination: the row "offline", at most
    // kQuitRequestTimeout. Only on the main actor's thread, or while nothing
    // runs the main actor.
    void markOfflineOnQuit();

    // ---- State, read by tests and the UI ----
    const std::optional<Uuid>& ownerUserId() const noexcept { return ownerUserId_; }
    void setOwnerUserId(std::optional<Uuid> id) { ownerUserId_ = std::move(id); }
    const std::optional<std::string>& cachedAuthToken() const noexcept { return cachedAuthToken_; }
    void setCachedAuthToken(std::optional<std::string> token) { cachedAuthToken_ = std::move(token); }
    const std::shared_ptr<MachineKeyStore>& machineKeyStore() const noexcept { return machineKeyStore_; }
    const std::unique_ptr<ScheduledTimer>& heartbeatTimer() const noexcept { return heartbeatTimer_; }
    const std::unique_ptr<ScheduledTimer>& tokenRefreshTimer() const noexcept { return tokenRefreshTimer_; }
    const std::optional<TaskHandle>& tokenRetryTask() const noexcept { return tokenRetryTask_; }
    const std::optional<TaskHandle>& registrationRetryTask() const noexcept { return registrationRetry_; }
    const std::unique_ptr<SleepWakeObservation>& sleepObserver() const noexcept { return sleepObserver_; }
    const std::unique_ptr<SleepWakeObservation>& wakeObserver() const noexcept { return wakeObserver_; }
    bool isReconnectingRelay() const noexcept { return isReconnectingRelay_; }
    std::uint32_t displaySleepAssertionID() const noexcept { return displaySleepAssertionID_; }
    std::uint32_t systemSleepAssertionID() const noexcept { return systemSleepAssertionID_; }

private:
    void runWakeSequence();
    void scheduleRegistrationRetry(Clock::Duration delay);
    boost::asio::awaitable<void> retryRegistration(Clock::Duration delay, std::uint64_t run);
    boost::asio::awaitable<void> attemptRegistration(Clock::Duration delay, std::uint64_t run);
    boost::asio::awaitable<void> wakeSequence();

    Runtime& runtime_;
    DaemonContext& daemon_;
    PublishedState& state_;
    PresenceServices services_;

    std::optional<Uuid> ownerUserId_;
    std::optional<std::string> cachedAuthToken_;
    std::shared_ptr<MachineKeyStore> machineKeyStore_;
    std::unique_ptr<ScheduledTimer> heartbeatTimer_;
    std::unique_ptr<ScheduledTimer> tokenRefreshTimer_;
    std::optional<TaskHandle> tokenRetryTask_;
    // A retry whose handle a successful refresh dropped: it still runs once,
    // unless a later failure schedules the next one, which replaces it.
    std::optional<TaskHandle> droppedTokenRetry_;
    std::optional<TaskHandle> registrationRetry_;
    Registered onLateRegistration_;
    // Counts stops, so an attempt under way when one comes does nothing more.
    std::uint64_t registrationRun_ = 0;
    std::unique_ptr<SleepWakeObservation> sleepObserver_;
    std::unique_ptr<SleepWakeObservation> wakeObserver_;
    bool isReconnectingRelay_ = false;
    std::uint32_t displaySleepAssertionID_ = 0;
    std::uint32_t systemSleepAssertionID_ = 0;
};

}  // namespace bexil
