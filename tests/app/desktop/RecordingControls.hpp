/*
 * Provides hand-driven doubles for the account, the permissions and the daemon, so that models and
 * windows can be tested without the real services. Actions are appended to a list of calls, and
 * state changes made through methods are announced to subscribers at once, on the caller's stack.
 * Writing a public field directly announces nothing, which lets a test prepare state before it
 * triggers a single notification.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/desktop/DesktopServices.hpp"
#include "app/desktop/ScriptedPairingBackend.hpp"
#include "platform/PermissionProbe.hpp"

namespace bexil::testing {

// The sign-in manager as a record of calls; the test sets its state.
class RecordingAccount final : public desktop::AccountControl {
public:
    bool authenticated = false;
    bool loading = false;
    std::optional<std::string> mail;
    std::optional<std::string> error;
    std::vector<std::string> calls;
    // Whether a sign-out succeeds; a failing one leaves the user signed in.
    bool signOutSucceeds = true;
    // The answer of the next deletion: nothing for success.
    std::optional<std::string> deletionError;
    std::function<void(std::optional<std::string>)> pendingDeletion;

    bool isAuthenticated() const override { return authenticated; }
    bool isLoading() const override { return loading; }
    std::optional<std::string> email() const override { return mail; }
    std::optional<std::string> errorMessage() const override { return error; }
    void signIn(std::string email, std::string password) override {
        calls.push_back("signIn " + email + " " + password);
    }
    void signUp(std::string email, std::string password) override {
        calls.push_back("signUp " + email + " " + password);
    }
    void signInWithApple() override { calls.push_back("apple"); }
    void signInWithGitHub() override { calls.push_back("github"); }
    void signOut(std::function<void()> done) override {
        calls.push_back("signOut");
        // Subscribers hear of the sign-out before done runs. When signOutSucceeds is false there
        // is no notification, but done is still called.
        if (signOutSucceeds) setAuthenticated(false);
        done();
    }
    void deleteAccount(std::function<void(std::optional<std::string>)> done) override {
        calls.push_back("deleteAccount");
        // The callback is held until the test calls it, which keeps the deletion in progress for
        // as long as needed. There is one slot, so a second request replaces the first callback.
        pendingDeletion = std::move(done);
    }
    ChangePublisher& changes() override { return changes_; }

    void setAuthenticated(bool on) {
        authenticated = on;
        // Notifies even when the value did not change.
        changes_.notify();
    }

private:
    ChangePublisher changes_;
};

// The four permissions as the test sets them.
struct SetPermissions final : PermissionProbe {
    bool screen = false, input = false, browser = false, disk = false;
    bool screenRecording() override { return screen; }
    bool accessibility() override { return input; }
    bool automation() override { return browser; }
    bool fullDiskAccess() override { return disk; }
};

// The daemon as a record of calls.
class RecordingDaemon final : public desktop::DaemonControl {
public:
    bool running = false;
    std::optional<Uuid> machine;
    std::optional<std::string> error;
    std::optional<std::string> lan;
    std::vector<std::string> calls;
    // Shared by all backends this daemon makes, so a test can still reach the queued calls after a
    // backend is destroyed.
    std::shared_ptr<ScriptedPairingBackend::Calls> pairing = std::make_shared<ScriptedPairingBackend::Calls>();

    bool isRunning() const override { return running; }
    std::optional<Uuid> machineId() const override { return machine; }
    std::optional<std::string> lastError() const override { return error; }
    std::optional<std::string> lanNotice() const override { return lan; }
    void start() override {
        // Logged without looking at running, so a needless second start shows up in the list.
        // Starting does not set a machine id; registerMachine is a separate step.
        calls.push_back("start");
        running = true;
        changes_.notify();
    }
    void stop() override {
        calls.push_back("stop");
        running = false;
        changes_.notify();
    }
    // Only recorded: no state changes and subscribers are not told.
    void forgetPhones() override { calls.push_back("forgetPhones"); }
    std::unique_ptr<desktop::PairingBackend> makePairingBackend() override {
        return std::make_unique<ScriptedPairingBackend>(pairing);
    }
    ChangePublisher& changes() override { return changes_; }

    void registerMachine(Uuid id) {
        machine = id;
        changes_.notify();
    }
    void fail(std::string message) {
        // The error stays until the test clears it, and running is left as it was.
        error = std::move(message);
        changes_.notify();
    }

private:
    ChangePublisher changes_;
};

}  // namespace bexil::testing
