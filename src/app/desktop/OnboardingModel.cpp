#include "app/desktop/OnboardingModel.hpp"

namespace bexil::desktop {
namespace {

constexpr std::array kSubSteps = {
    OnboardingModel::PermissionSubStep::screenRecording, OnboardingModel::PermissionSubStep::accessibility,
    OnboardingModel::PermissionSubStep::automation, OnboardingModel::PermissionSubStep::fullDiskAccess};

}  // namespace

OnboardingModel::OnboardingModel(AccountControl& account, DaemonControl& daemon, PermissionProbe& probe,
                                 UserDefaults& defaults, AgentScanner scanner)
    : account_(account), daemon_(daemon), probe_(probe), defaults_(defaults), scanner_(std::move(scanner)) {
    lastAuthenticated_ = account_.isAuthenticated();
    accountSubscription_ = account_.changes().subscribe([this] { authChanged(); });
}

OnboardingModel::PillState OnboardingModel::pillState(OnboardingStep pill) const {
    if (pill == step_) return PillState::current;
    return static_cast<int>(pill) < static_cast<int>(step_) ? PillState::done : PillState::toCome;
}

void OnboardingModel::appear() {
    // Onboarding finished under an earlier version is gone through again.
    if (defaults_.integer("onboardingVersion").value_or(0) < kCurrentOnboardingVersion) {
        defaults_.setBoolean("hasCompletedOnboarding", false);
        defaults_.setBoolean("permissionsVerified", false);
    }
    lastAuthenticated_ = account_.isAuthenticated();
    if (lastAuthenticated_) setStep(OnboardingStep::permissions);
    changed();
}

OnboardingModel::CloseOutcome OnboardingModel::close() {
    if (defaults_.boolean("isRelaunchingForPermissions").value_or(false)) {
        defaults_.setBoolean("isRelaunchingForPermissions", false);
        return CloseOutcome::relaunching;
    }
    if (!account_.isAuthenticated()) return CloseOutcome::nothing;
    if (defaults_.boolean("permissionsVerified").value_or(false)) {
        defaults_.setBoolean("hasCompletedOnboarding", true);
        defaults_.setInteger("onboardingVersion", kCurrentOnboardingVersion);
        return CloseOutcome::completed;
    }
    return CloseOutcome::quitWithAlert;
}

void OnboardingModel::authChanged() {
    bool now = account_.isAuthenticated();
    if (now != lastAuthenticated_) {
        lastAuthenticated_ = now;
        if (now) {
            setStep(OnboardingStep::permissions);
        } else {
            // Nothing typed for the account that left stays on screen.
            password.clear();
            confirmPassword.clear();
            setStep(OnboardingStep::login);
        }
    }
    changed();
}

void OnboardingModel::setStep(OnboardingStep step) {
    if (step == step_) return;
    step_ = step;
    if (step_ == OnboardingStep::ready && !daemon_.isRunning()) daemon_.start();
    changed();
}

void OnboardingModel::submit() { submitTo(account_); }

int OnboardingModel::grantedPermissionCount() const {
    return int(hasScreenRecording) + int(hasAccessibility) + int(hasFDA) + int(hasAutomation);
}

bool OnboardingModel::isGranted(PermissionSubStep sub) const {
    switch (sub) {
    case PermissionSubStep::screenRecording: return hasScreenRecording;
    case PermissionSubStep::accessibility: return hasAccessibility;
    case PermissionSubStep::automation: return hasAutomation;
    case PermissionSubStep::fullDiskAccess: return hasFDA;
    }
    return false;
}

bool OnboardingModel::isSettled(PermissionSubStep sub) const {
    return isGranted(sub) || (isOptional(sub) && goneWithout_.contains(sub));
}

OnboardingModel::PermissionInfo OnboardingModel::permissionInfo(PermissionSubStep sub) const {
    switch (sub) {
    case PermissionSubStep::screenRecording:
        return {"rectangle.dashed.badge.record",
                "screen recording",
                "bexil streams this computer's screen to your iphone so you can see and control what your ai agents "
                "are doing while you're away from your desk. it reads the x display bexil runs on: this is granted "
                "once that display can be read.",
                hasScreenRecording,
                "Privacy_ScreenCapture",
                std::nullopt};
    case PermissionSubStep::accessibility:
        return {"hand.tap",
                "accessibility",
                "bexil delivers your remote taps, scrolls, and keystrokes through the x display's input extension "
                "(xtest) and finds system prompts on the accessibility bus (at-spi).",
                hasAccessibility,
                "Privacy_Accessibility",
                "optional: without it your iphone can watch but not click or type. to get it, install at-spi2-core "
                "and log in to the desktop again."};
    case PermissionSubStep::automation:
        return {"gearshape.2",
                "automation",
                "bexil drives your browser \u2014 switch tabs, navigate back/forward, refresh pages \u2014 through "
                "its devtools channel: granted once google chrome or chromium is installed.",
                hasAutomation,
                std::nullopt,
                "optional: without it the browser controls on your iphone do nothing. to get it, install google "
                "chrome or chromium."};
    case PermissionSubStep::fullDiskAccess:
        return {"externaldrive.badge.checkmark",
                "full disk access",
                "ai agents touch files all over your disk \u2014 projects, caches, config. linux has no such gate: "
                "agents read and write what your user's file permissions allow, and no prompt ever stops them. "
                "nothing to grant here.",
                hasFDA,
                "Privacy_AllFiles",
                std::nullopt};
    }
    return {};
}

void OnboardingModel::advanceToNextPermission() {
    for (auto sub : kSubSteps)
        if (!isSettled(sub)) {
            permissionSubStep = sub;
            changed();
            return;
        }
    setStep(OnboardingStep::agents);
}

void OnboardingModel::continueWithout() {
    if (!isOptional(permissionSubStep) || isGranted(permissionSubStep)) return;
    goneWithout_.insert(permissionSubStep);
    advanceToNextPermission();
}

void OnboardingModel::grantCurrentPermission() {
    // Linux has no consent prompts and no privacy panes to open: pressing
    // the button reads again at once, and a grant found moves the cards on.
    // Automation records that it was asked for, and counts as granted only
    // once a browser can be driven.
    if (permissionSubStep == PermissionSubStep::automation)
        defaults_.setInteger("onboardingAutomationVersion", kCurrentOnboardingVersion);
    refreshPermissions();
    if (isGranted(permissionSubStep)) advanceToNextPermission();
    changed();
}

void OnboardingModel::refreshPermissions() {
    hasScreenRecording = probe_.screenRecording();
    hasAccessibility = probe_.accessibility();
    hasFDA = probe_.fullDiskAccess();
    hasAutomation = probe_.automation();
    defaults_.setBoolean("permissionsVerified", requiredPermissionsGranted());
}

bool OnboardingModel::startPermissionPoll() {
    refreshPermissions();
    if (!srStateAtLaunch) srStateAtLaunch = hasScreenRecording;
    advanceToNextPermission();
    changed();
    return !allPermissionsGranted();
}

bool OnboardingModel::permissionPollTick() {
    refreshPermissions();
    if (srStateAtLaunch && !*srStateAtLaunch && hasScreenRecording && !showSRRestartAlert) showSRRestartAlert = true;
    if (allPermissionsGranted())
        setStep(OnboardingStep::agents);
    else if (isGranted(permissionSubStep))
        advanceToNextPermission();
    changed();
    return !allPermissionsGranted();
}

void OnboardingModel::relaunchForPermissions() {
    defaults_.setBoolean("isRelaunchingForPermissions", true);
    if (relaunch) relaunch();
}

void OnboardingModel::startAgentScan() {
    isScanning = true;
    changed();
    std::weak_ptr<char> alive = alive_;
    scanner_([this, alive](std::vector<AgentScanResult> results) {
        if (alive.expired()) return;
        agentScanResults = std::move(results);
        isScanning = false;
        changed();
    });
}

std::string OnboardingModel::agentDetail(const AgentScanResult& result) {
    if (!result.version) return {};
    return result.path ? *result.version + " \u2014 " + *result.path : *result.version;
}

}  // namespace bexil::desktop
