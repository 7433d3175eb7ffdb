#include "app/desktop/MenuBarModel.hpp"

#include <cmath>

namespace bexil::desktop {

MenuBarModel::MenuBarModel(AccountControl& account, DaemonControl& daemon, UpdateChecker& updates, WindowShell shell)
    : account_(account), daemon_(daemon), updates_(updates), shell_(std::move(shell)) {
    accountSubscription_ = account_.changes().subscribe([this] { changes_.notify(); });
    daemonSubscription_ = daemon_.changes().subscribe([this] { changes_.notify(); });
}

std::vector<MenuBarModel::Row> MenuBarModel::rows() const {
    std::vector<Row> rows;
    bool signedIn = account_.isAuthenticated();
    if (!signedIn) rows.push_back({Action::signIn, "person.crop.circle", "Sign In"});
    rows.push_back({Action::showPairing, "qrcode", "Show Pairing QR Code"});
    rows.push_back({Action::setup, "gear", "Setup"});
    rows.push_back({Action::settings, "slider.horizontal.3", "Settings"});
    rows.push_back({Action::checkForUpdates, updates_.isChecking() ? "spinner" : "arrow.triangle.2.circlepath",
                    "Check for Updates", !updates_.isChecking()});
    if (signedIn) rows.push_back({Action::signOut, "rectangle.portrait.and.arrow.right", "Sign Out", true, true});
    return rows;
}

std::string MenuBarModel::updateTitle() const {
    auto& update = updates_.availableUpdate();
    return update ? "v" + update->version + " available" : std::string();
}

std::string MenuBarModel::downloadText(double progress) {
    double percent = progress * 100;
    long shown = std::isfinite(percent) ? static_cast<long>(std::trunc(percent)) : 0;
    return "Downloading\u2026 " + std::to_string(shown) + "%";
}

void MenuBarModel::appear() {
    updates_.start();
    std::weak_ptr<char> alive = alive_;
    updates_.onWillTerminate = [this, alive] {
        if (!alive.expired()) daemon_.stop();
    };
    if (account_.isAuthenticated()) daemon_.start();
}

void MenuBarModel::activate(Action action) {
    switch (action) {
    case Action::signIn:
    case Action::setup:
        if (shell_.openOnboarding) shell_.openOnboarding();
        return;
    case Action::showPairing:
        if (shell_.openPairing) shell_.openPairing();
        return;
    case Action::settings:
        if (shell_.openSettings) shell_.openSettings();
        return;
    case Action::checkForUpdates: checkForUpdates(); return;
    case Action::signOut:
        daemon_.stop();
        daemon_.forgetPhones();
        account_.signOut([] {});
        return;
    }
}

void MenuBarModel::checkForUpdates() {
    if (updates_.isChecking()) return;
    std::weak_ptr<char> alive = alive_;
    updates_.check(true, [this, alive](CheckOutcome outcome) {
        if (alive.expired()) return;
        // Only a check that got an answer may say there is nothing new.
        if (outcome != CheckOutcome::upToDate || updates_.availableUpdate()) return;
        showUpToDateToast_ = true;
        changes_.notify();
    });
}

void MenuBarModel::toastElapsed() {
    if (!showUpToDateToast_) return;
    showUpToDateToast_ = false;
    changes_.notify();
}

void MenuBarModel::quit() {
    daemon_.stop();
    if (shell_.quit) shell_.quit();
}

}  // namespace bexil::desktop
