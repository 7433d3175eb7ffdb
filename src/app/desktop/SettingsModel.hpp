#pragma once

#include <optional>
#include <string>

#include "app/desktop/DesktopServices.hpp"
#include "app/desktop/SignInFields.hpp"

namespace bexil::desktop {

// The settings window's state: the account page (sign-in form when signed
// out; sign-out and account deletion when signed in) and the connection
// page. UI thread.
class SettingsModel : public SignInFields {
public:
    SettingsModel(AccountControl& account, DaemonControl& daemon, std::uint16_t lanPort);

    void submit() { submitTo(account_); }

    // The first two characters of the account's e-mail, upper case.
    std::string userInitials() const;
    std::string emailLine() const;
    std::string portText() const { return std::to_string(lanPort_); }
    std::string statusText() const { return daemon_.isRunning() ? "running" : "stopped"; }

    bool showDeleteConfirmation = false;
    std::string deleteConfirmText;
    bool isDeleting = false;
    std::optional<std::string> deleteError;
    void askToDelete();
    void cancelDelete();
    // "Delete" in the alert: only the exact text DELETE deletes.
    void confirmDelete();

    void signOut();
    AccountControl& account() noexcept { return account_; }
    ChangePublisher& changes() noexcept { return changes_; }
    void changed() { changes_.notify(); }

private:
    void authChanged();

    AccountControl& account_;
    DaemonControl& daemon_;
    std::uint16_t lanPort_;
    bool lastAuthenticated_;
    ChangePublisher changes_;
    ChangePublisher::Subscription accountSubscription_;
    ChangePublisher::Subscription daemonSubscription_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace bexil::desktop
