#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/desktop/DesktopServices.hpp"
#include "app/desktop/UpdateChecker.hpp"

namespace bexil::desktop {

// Opens the other windows and ends the program.
struct WindowShell {
    std::function<void()> openOnboarding;
    std::function<void()> openPairing;
    std::function<void()> openSettings;
    std::function<void()> quit;
};

// The tray panel's state and actions: online status, the update card, the
// rows, and the "You're up to date" notice. UI thread.
class MenuBarModel {
public:
    enum class Action { signIn, showPairing, setup, settings, checkForUpdates, signOut };
    struct Row {
        Action action;
        std::string icon;
        std::string title;
        bool enabled = true;
        bool dividerBefore = false;
    };
    static constexpr std::chrono::seconds kToastDuration{2};

    MenuBarModel(AccountControl& account, DaemonControl& daemon, UpdateChecker& updates, WindowShell shell);

    std::vector<Row> rows() const;
    bool isOnline() const { return daemon_.isRunning(); }
    std::string statusText() const { return isOnline() ? "online" : "offline"; }
    // Shown under the status while phones on the LAN cannot connect.
    std::optional<std::string> lanNotice() const { return daemon_.lanNotice(); }
    std::string versionText() const { return "v" + updates_.currentVersion(); }
    bool showsUpdateCard() const { return updates_.availableUpdate() && updates_.hasUpdate(); }
    std::string updateTitle() const;
    // "Downloading… 42%": the fraction times 100 without its fraction.
    static std::string downloadText(double progress);
    bool showUpToDateToast() const noexcept { return showUpToDateToast_; }
    UpdateChecker& updates() noexcept { return updates_; }
    ChangePublisher& changes() noexcept { return changes_; }

    // The panel's content is shown.
    void appear();
    void activate(Action action);
    void quit();
    // The notice has been up for kToastDuration.
    void toastElapsed();

private:
    void checkForUpdates();

    AccountControl& account_;
    DaemonControl& daemon_;
    UpdateChecker& updates_;
    WindowShell shell_;
    bool showUpToDateToast_ = false;
    ChangePublisher changes_;
    ChangePublisher::Subscription accountSubscription_;
    ChangePublisher::Subscription daemonSubscription_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace bexil::desktop
