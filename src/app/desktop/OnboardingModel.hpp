#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/desktop/AgentScan.hpp"
#include "app/desktop/DesktopServices.hpp"
#include "app/desktop/SignInFields.hpp"
#include "platform/PermissionProbe.hpp"
#include "shared/util/UserDefaults.hpp"

namespace bexil::desktop {

// The first-run window's state: sign-in, the four permissions, the agent
// scan and the ready step with the pairing code. UI thread.
class OnboardingModel : public SignInFields {
public:
    enum class OnboardingStep { login, permissions, agents, ready };
    enum class PermissionSubStep { screenRecording = 0, accessibility = 1, automation = 2, fullDiskAccess = 3 };
    enum class PillState { current, done, toCome };
    struct PermissionInfo {
        std::string icon;
        std::string title;
        std::string why;
        bool isGranted = false;
        std::optional<std::string> settingsKey;
        // An optional capability's card: what is limited without it and how
        // to get it.
        std::optional<std::string> withoutIt;
    };
    // What closing the window means.
    enum class CloseOutcome { relaunching, completed, quitWithAlert, nothing };
    // Runs a scan off the UI thread and hands the list back on it.
    using AgentScanner = std::function<void(std::function<void(std::vector<AgentScanResult>)>)>;

    static constexpr int kCurrentOnboardingVersion = 6;
    static constexpr std::chrono::seconds kPermissionPoll{2};

    OnboardingModel(AccountControl& account, DaemonControl& daemon, PermissionProbe& probe, UserDefaults& defaults,
                    AgentScanner scanner);

    // --- the frame
    OnboardingStep step() const noexcept { return step_; }
    PillState pillState(OnboardingStep pill) const;
    bool connectorLit(int index) const { return static_cast<int>(step_) > index; }
    // The content is shown: the stored flags of an older onboarding are
    // reset, and a signed-in user starts at the permissions.
    void appear();
    // The window is closing.
    CloseOutcome close();

    // --- sign-in
    bool canSubmit() const { return !isFormInvalid() && !account_.isLoading(); }
    void submit();
    AccountControl& account() noexcept { return account_; }

    // --- permissions
    bool hasScreenRecording = false, hasAccessibility = false, hasFDA = false, hasAutomation = false;
    PermissionSubStep permissionSubStep = PermissionSubStep::screenRecording;
    std::optional<bool> srStateAtLaunch;
    bool showSRRestartAlert = false;
    bool allPermissionsGranted() const { return hasScreenRecording && hasAccessibility && hasFDA && hasAutomation; }
    // Accessibility and automation rest on software a Linux desktop may
    // not have (the accessibility bus, a browser that can be driven), which
    // no grant supplies: setup finishes without them.
    static bool isOptional(PermissionSubStep sub) {
        return sub == PermissionSubStep::accessibility || sub == PermissionSubStep::automation;
    }
    // Every permission that is not optional is granted.
    bool requiredPermissionsGranted() const { return hasScreenRecording && hasFDA; }
    // "continue without it" on the card of a missing optional capability:
    // the cards move on past it for the rest of this window's life.
    void continueWithout();
    int grantedPermissionCount() const;
    PermissionInfo permissionInfo(PermissionSubStep sub) const;
    void advanceToNextPermission();
    void grantCurrentPermission();
    void refreshPermissions();
    // The step came on screen: first reading. False when the poll ends.
    bool startPermissionPoll();
    // Every 2 s while the step is shown. False when the poll ends.
    bool permissionPollTick();
    // "Restart Bexil" in the alert: the flag for the close handler, then the relaunch.
    std::function<void()> relaunch;
    void relaunchForPermissions();

    // --- agents
    std::vector<AgentScanResult> agentScanResults;
    bool isScanning = false;
    void startAgentScan();
    void continueFromAgents() { setStep(OnboardingStep::ready); }
    static std::string agentDetail(const AgentScanResult& result);

    // --- ready
    bool readyLogoVisible = false;
    DaemonControl& daemon() noexcept { return daemon_; }

    ChangePublisher& changes() noexcept { return changes_; }
    void changed() { changes_.notify(); }

private:
    void setStep(OnboardingStep step);
    void authChanged();
    bool isGranted(PermissionSubStep sub) const;
    // Granted, or optional and passed over by the user.
    bool isSettled(PermissionSubStep sub) const;

    AccountControl& account_;
    DaemonControl& daemon_;
    PermissionProbe& probe_;
    UserDefaults& defaults_;
    AgentScanner scanner_;
    OnboardingStep step_ = OnboardingStep::login;
    std::set<PermissionSubStep> goneWithout_;
    bool lastAuthenticated_ = false;
    ChangePublisher changes_;
    ChangePublisher::Subscription accountSubscription_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace bexil::desktop
