#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shared/util/ChangePublisher.hpp"
#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil::desktop {

// What the windows ask of the outside world. Calls are made on the UI
// thread and every callback comes back on it; a callback may come after
// its caller is gone, so callers guard their own lifetime.

// A pairing as the backend created it.
struct CreatedPairing {
    std::string link;
    std::string token;
    std::optional<std::string> connectionCode;
    Timestamp expiresAt;
};

// One pairing conversation, owned by one pairing view.
class PairingBackend {
public:
    virtual ~PairingBackend() = default;
    // Nothing when the creation failed.
    virtual void createPairing(Uuid machineId, std::function<void(std::optional<CreatedPairing>)> done) = 0;
    // The number of "machine_pairings" rows still pending for the machine and
    // token; nothing when the query failed.
    virtual void pendingPairings(Uuid machineId, std::string token,
                                 std::function<void(std::optional<std::size_t>)> done) = 0;
};

// The sign-in manager as the windows see it.
class AccountControl {
public:
    virtual ~AccountControl() = default;
    virtual bool isAuthenticated() const = 0;
    virtual bool isLoading() const = 0;
    virtual std::optional<std::string> email() const = 0;
    virtual std::optional<std::string> errorMessage() const = 0;
    virtual void signIn(std::string email, std::string password) = 0;
    virtual void signUp(std::string email, std::string password) = 0;
    virtual void signInWithApple() = 0;
    virtual void signInWithGitHub() = 0;
    // `done` after the sign-out ended, whatever its outcome.
    virtual void signOut(std::function<void()> done) = 0;
    // Nothing on success, else the failure's description.
    virtual void deleteAccount(std::function<void(std::optional<std::string> error)> done) = 0;
    // Notified after every change of the state above.
    virtual ChangePublisher& changes() = 0;
};

// The daemon as the windows see it.
class DaemonControl {
public:
    virtual ~DaemonControl() = default;
    virtual bool isRunning() const = 0;
    virtual std::optional<Uuid> machineId() const = 0;
    // The daemon's last error, e.g. why it could not register the machine.
    virtual std::optional<std::string> lastError() const = 0;
    // Why phones on the LAN cannot reach this computer ("LAN: off — port
    // 8642 is in use by …"); nothing while the LAN server listens.
    virtual std::optional<std::string> lanNotice() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The owner signs out or deletes the account: every phone's relay
    // secret and every pairing shown are forgotten.
    virtual void forgetPhones() = 0;
    virtual std::unique_ptr<PairingBackend> makePairingBackend() = 0;
    // Notified after every change of the state above.
    virtual ChangePublisher& changes() = 0;
};

}  // namespace bexil::desktop
