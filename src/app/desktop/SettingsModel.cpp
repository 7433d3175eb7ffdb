/*
 * Holds what the settings window shows and carries out its account actions on the account and the
 * daemon. Changes in either service arrive through subscriptions and are passed on through
 * `changes_`, which the window listens to for redrawing. Signing in starts the daemon; signing out
 * or deleting the account from here stops it and makes it forget its phones.
 */
#include "app/desktop/SettingsModel.hpp"

#include <memory>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "shared/util/UnicodeText.hpp"

namespace bexil::desktop {

SettingsModel::SettingsModel(AccountControl& account, DaemonControl& daemon, std::uint16_t lanPort)
    : account_(account), daemon_(daemon), lanPort_(lanPort), lastAuthenticated_(account.isAuthenticated()) {
    accountSubscription_ = account_.changes().subscribe([this] { authChanged(); });
    daemonSubscription_ = daemon_.changes().subscribe([this] { changed(); });
}

void SettingsModel::authChanged() {
    bool now = account_.isAuthenticated();
    // Account changes also arrive without a sign-in or sign-out, so only a flip of the state has
    // side effects. The constructor records the starting state, so an account already signed in
    // then does not count as a flip.
    if (now != lastAuthenticated_) {
        lastAuthenticated_ = now;
        if (now && !daemon_.isRunning()) daemon_.start();
        if (!now) {
            password.clear();
            confirmPassword.clear();
        }
    }
    changed();
}

std::string SettingsModel::userInitials() const {
    auto mail = account_.email();
    if (!mail || mail->empty()) return {};
    std::size_t end = mail->size();
    int characters = 0;
    forEachCharacterEnd(*mail, [&](std::size_t at) {
        if (++characters < 2) return true;
        end = at;
        return false;
    });
    auto initials = icu::UnicodeString::fromUTF8(std::string_view(*mail).substr(0, end));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "i" into a dotted capital.
    initials.toUpper(icu::Locale::getRoot());
    std::string out;
    initials.toUTF8String(out);
    return out;
}

std::string SettingsModel::emailLine() const {
    auto mail = account_.email();
    return mail ? *mail : "unknown";
}

void SettingsModel::askToDelete() {
    showDeleteConfirmation = true;
    changed();
}

void SettingsModel::cancelDelete() {
    showDeleteConfirmation = false;
    deleteConfirmText.clear();
    changed();
}

void SettingsModel::confirmDelete() {
    showDeleteConfirmation = false;
    if (deleteConfirmText != "DELETE") {
        changed();
        return;
    }
    isDeleting = true;
    deleteError.reset();
    changed();
    // The reply may come after the model is destroyed. `alive_` dies with the model, so an expired
    // pointer means that `this` must not be touched.
    std::weak_ptr<char> alive = alive_;
    account_.deleteAccount([this, alive](std::optional<std::string> error) {
        if (alive.expired()) return;
        if (error) {
            deleteError = *error;
            isDeleting = false;
            changed();
            return;
        }
        // The account is gone: its daemon must not keep serving phones.
        daemon_.stop();
        daemon_.forgetPhones();
        // isDeleting stays true until the sign-out finishes too, which keeps the delete button
        // disabled for the whole sequence.
        account_.signOut([this, alive] {
            if (alive.expired()) return;
            isDeleting = false;
            changed();
        });
    });
}

void SettingsModel::signOut() {
    daemon_.stop();
    daemon_.forgetPhones();
    password.clear();
    confirmPassword.clear();
    account_.signOut([] {});
    changed();
}

}  // namespace bexil::desktop
