#include "app/desktop/SettingsModel.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace bexil::desktop {

SettingsModel::SettingsModel(AccountControl& account, DaemonControl& daemon, std::uint16_t lanPort)
    : account_(account), daemon_(daemon), lanPort_(lanPort), lastAuthenticated_(account.isAuthenticated()) {
    accountSubscription_ = account_.changes().subscribe([this] { authChanged(); });
    daemonSubscription_ = daemon_.changes().subscribe([this] { changed(); });
}

void SettingsModel::authChanged() {
    bool now = account_.isAuthenticated();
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
    auto text = icu::UnicodeString::fromUTF8(*mail);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::int32_t end = text.length();
    if (U_SUCCESS(status)) {
        it->setText(text);
        it->first();
        auto second = it->next(2);
        if (second != icu::BreakIterator::DONE) end = second;
    }
    icu::UnicodeString initials(text, 0, end);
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
        account_.signOut([this, alive] {
            if (alive.expired()) return;
            isDeleting = false;
            changed();
        });
    });
}

void SettingsModel::signOut() {
    daemon_.stop();
    password.clear();
    confirmPassword.clear();
    account_.signOut([] {});
    changed();
}

}  // namespace bexil::desktop
