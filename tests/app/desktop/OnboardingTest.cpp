/*
 * Walks the onboarding model from login through permissions and agents to the ready step, then
 * checks the window that shows it. Account, daemon, permission probe and defaults are doubles that
 * the tests set directly. The agent scan is a lambda that parks its callback, so a test decides
 * when the scan ends and with what. Sign-in changes reach the model through the account, while
 * permission changes are picked up by poll calls that the tests make by hand. The window tests
 * also pump Qt events before reading redrawn widgets.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "app/desktop/OffscreenApp.hpp"
#include "app/desktop/OnboardingModel.hpp"
#include "app/desktop/OnboardingWindow.hpp"
#include "app/desktop/RecordingControls.hpp"
#include "support/MemoryUserDefaults.hpp"

namespace bexil::desktop {
namespace {

using Step = OnboardingModel::OnboardingStep;
using Sub = OnboardingModel::PermissionSubStep;
using Pill = OnboardingModel::PillState;

using testing::SetPermissions;

// Members are built in declaration order and destroyed in reverse. The model is constructed from
// the doubles above it, so it has to stay last.
struct OnboardingFixture : ::testing::Test {
    testing::RecordingAccount account;
    testing::RecordingDaemon daemon;
    SetPermissions probe;
    MemoryUserDefaults defaults;
    // The callback of the latest scan; calling it ends that scan with the given results. It is
    // empty until a scan has started, and calling it then would throw.
    std::function<void(std::vector<AgentScanResult>)> pendingScan;
    int scans = 0;
    OnboardingModel model{account, daemon, probe, defaults, [this](auto done) {
                              ++scans;
                              pendingScan = std::move(done);
                          }};
};

TEST_F(OnboardingFixture, SignInMovesToPermissionsAndSignOutBackToLoginClearingThePasswords) {
    // Planted as a leftover of an earlier run. Appearing signed out must set it back to false,
    // because close() accepts this flag as proof that onboarding may complete.
    defaults.setBoolean("permissionsVerified", true);
    model.appear();
    EXPECT_EQ(model.step(), Step::login);
    EXPECT_EQ(defaults.boolean("permissionsVerified"), false);
    model.email = "a@b.c";
    model.password = "pw";
    model.submit();
    EXPECT_EQ(account.calls.back(), "signIn a@b.c pw");
    // No call on the model follows: it has to change its step from the account's notice alone.
    account.setAuthenticated(true);
    EXPECT_EQ(model.step(), Step::permissions);
    // Pills before the current step are done and those after it are still to come.
    EXPECT_EQ(model.pillState(Step::login), Pill::done);
    EXPECT_EQ(model.pillState(Step::permissions), Pill::current);
    EXPECT_EQ(model.pillState(Step::agents), Pill::toCome);
    model.continueFromAgents();
    EXPECT_EQ(daemon.calls, std::vector<std::string>{"start"});
    // The three connectors are lit once the last step is reached, and dark again after the
    // sign-out below.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(model.connectorLit(i));
    account.setAuthenticated(false);
    EXPECT_EQ(model.step(), Step::login);
    // The password is dropped on sign-out, while the email address stays for the next attempt.
    EXPECT_EQ(model.password, "");
    EXPECT_EQ(model.email, "a@b.c");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(model.connectorLit(i));
    // Ready again with the daemon still running starts nothing more.
    account.setAuthenticated(true);
    model.continueFromAgents();
    EXPECT_EQ(daemon.calls, std::vector<std::string>{"start"});
}

TEST_F(OnboardingFixture, TheFormRules) {
    // The first three strings and signUp are the input; invalid and mismatch are the expected
    // answers.
    struct Case {
        const char *email, *password, *confirm;
        bool signUp, invalid, mismatch;
    };
    // Blank means empty: a single space counts as filled in. The confirmation matters on sign-up
    // alone, so x, y, z passes when signing in but is invalid with a mismatch when signing up. An
    // empty confirmation makes the sign-up form invalid without showing a mismatch.
    const Case cases[] = {
        {"x", "y", "", false, false, false}, {"", "y", "", false, true, false},    {"x", "", "", false, true, false},
        {" ", " ", "", false, false, false}, {"x", "y", "", true, true, false},    {"x", "y", "z", true, true, true},
        {"x", "y", "y", true, false, false}, {"x", "y", "z", false, false, false},
    };
    for (const auto& c : cases) {
        model.email = c.email;
        model.password = c.password;
        model.confirmPassword = c.confirm;
        model.isSignUp = c.signUp;
        EXPECT_EQ(model.isFormInvalid(), c.invalid) << c.email << "/" << c.password << "/" << c.confirm;
        EXPECT_EQ(model.showsMismatch(), c.mismatch);
    }
    // The form is valid now, so loading is the one thing that blocks it. submit() must refuse by
    // itself and not rely on a disabled button.
    model.email = "x";
    model.password = "y";
    model.isSignUp = false;
    account.loading = true;
    EXPECT_FALSE(model.canSubmit());
    model.submit();
    EXPECT_TRUE(account.calls.empty());
}

TEST_F(OnboardingFixture, PermissionsOpenOnTheFirstMissingOneAndMoveOnAsTheyAreGranted) {
    account.setAuthenticated(true);
    // With these two granted, two of the four permissions count and the first gap is automation,
    // where the poll has to open.
    probe.screen = probe.input = true;
    EXPECT_TRUE(model.startPermissionPoll());
    EXPECT_EQ(model.permissionSubStep, Sub::automation);
    EXPECT_EQ(model.grantedPermissionCount(), 2);
    EXPECT_FALSE(model.permissionInfo(Sub::automation).settingsKey);

    // Asking for automation with no browser answering grants nothing.
    model.grantCurrentPermission();
    EXPECT_FALSE(model.hasAutomation);
    // Asking is recorded in the defaults although nothing was granted. The browser's answer is
    // picked up by the next tick.
    EXPECT_EQ(defaults.integer("onboardingAutomationVersion"), 6);
    probe.browser = true;
    EXPECT_TRUE(model.permissionPollTick());
    EXPECT_EQ(model.permissionSubStep, Sub::fullDiskAccess);
    EXPECT_EQ(defaults.boolean("permissionsVerified"), false);
    probe.disk = true;
    // The result tells the caller whether to go on polling: true while a permission is missing,
    // false once the last one is granted and the model has moved on to the agents.
    EXPECT_FALSE(model.permissionPollTick());
    EXPECT_EQ(model.step(), Step::agents);
    EXPECT_EQ(defaults.boolean("permissionsVerified"), true);
    // Screen recording was already granted when the poll began, so no restart is needed.
    EXPECT_FALSE(model.showSRRestartAlert);
}

TEST_F(OnboardingFixture, ScreenRecordingGrantedDuringTheStepAsksForARestart) {
    account.setAuthenticated(true);
    model.startPermissionPoll();
    // The state noted when the poll starts is what later ticks are compared with: false here and
    // true on the next tick raises the alert.
    EXPECT_EQ(model.srStateAtLaunch, false);
    probe.screen = true;
    model.permissionPollTick();
    EXPECT_TRUE(model.showSRRestartAlert);
    // The alert does not hold up the steps; the next missing permission is already shown.
    EXPECT_EQ(model.permissionSubStep, Sub::accessibility);
    int relaunched = 0;
    // Replaces the real relaunch with a counter, so the test process keeps running.
    model.relaunch = [&] { ++relaunched; };
    model.relaunchForPermissions();
    EXPECT_EQ(relaunched, 1);
    // Permissions are still missing, yet closing must not end in quitWithAlert while a relaunch is
    // under way. The flag reads false afterwards, so a later close is judged normally.
    EXPECT_EQ(model.close(), OnboardingModel::CloseOutcome::relaunching);
    EXPECT_EQ(defaults.boolean("isRelaunchingForPermissions"), false);
}

TEST_F(OnboardingFixture, ClosingCompletesOnlyWithVerifiedPermissions) {
    // Closing has three results here: nothing while signed out, quitting with an alert when signed
    // in without the flag, and completion once the flag is set. Completion also writes the version
    // and the completed mark.
    EXPECT_EQ(model.close(), OnboardingModel::CloseOutcome::nothing);
    account.setAuthenticated(true);
    EXPECT_EQ(model.close(), OnboardingModel::CloseOutcome::quitWithAlert);
    defaults.setBoolean("permissionsVerified", true);
    EXPECT_EQ(model.close(), OnboardingModel::CloseOutcome::completed);
    EXPECT_EQ(defaults.integer("onboardingVersion"), 6);
    EXPECT_EQ(defaults.boolean("hasCompletedOnboarding"), true);
}

TEST_F(OnboardingFixture, AgentScanResultsAndTheirDetail) {
    // The scan stays open until pendingScan is called, which lets the test see isScanning in
    // between.
    model.startAgentScan();
    EXPECT_TRUE(model.isScanning);
    pendingScan({{AIEngineType::claude, "1.0.3", "/usr/bin/claude"},
                 {AIEngineType::gemini, std::nullopt, "/g"},
                 {AIEngineType::codex, "0.9", std::nullopt}});
    EXPECT_FALSE(model.isScanning);
    // Version and path are joined when both are known, and a version stands alone without a path.
    // A path without a version gives an empty text, so "/g" is not shown.
    EXPECT_EQ(OnboardingModel::agentDetail(model.agentScanResults[0]), "1.0.3 \u2014 /usr/bin/claude");
    EXPECT_EQ(OnboardingModel::agentDetail(model.agentScanResults[1]), "");
    EXPECT_EQ(OnboardingModel::agentDetail(model.agentScanResults[2]), "0.9");
}

TEST_F(OnboardingFixture, TheAgreementsLinksOpenTheMakersPagesInTheBrowser) {
    testing::offscreenApp();
    OnboardingWindow window(model, [] { return Timestamp{}; });
    std::vector<std::string> opened;
    // Records the address instead of starting a browser.
    window.openURL = [&](const std::string& url) { opened.push_back(url); };
    window.show();
    testing::processEvents();
    auto* agreement = window.findChild<QLabel*>("agreement");
    ASSERT_TRUE(agreement);
    EXPECT_EQ(agreement->textFormat(), Qt::RichText);
    // Each link's target as the label holds it, activated as a click does.
    QRegularExpression anchor(R"re(<a href="([^"]+)"[^>]*>([^<]+)</a>)re");
    std::vector<std::pair<QString, QString>> links;
    for (auto match = anchor.globalMatch(agreement->text()); match.hasNext();) {
        // Capture 1 is the target and capture 2 the link's text; they are stored the other way
        // round, text first.
        auto found = match.next();
        links.emplace_back(found.captured(2), found.captured(1));
    }
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].first, "Terms");
    EXPECT_EQ(links[1].first, "Privacy Policy");

    // The targets were read before siteURL is set here, yet the opened addresses must begin with
    // it, so the address has to be formed on activation.
    window.siteURL = "https://bexil.dev";
    for (auto& [text, target] : links) emit agreement->linkActivated(target);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://bexil.dev/terms", "https://bexil.dev/privacy"}));
    // An address that cannot be formed opens nothing.
    window.siteURL = "not a site";
    emit agreement->linkActivated(links[0].second);
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(OnboardingFixture, WindowWalksFromSignInToTheReadyStepsCode) {
    testing::offscreenApp();
    Timestamp now = Timestamp(std::chrono::seconds(1'800'000'000));
    OnboardingWindow window(model, [&] { return now; });
    window.show();
    testing::processEvents();
    testing::saveScreenshot(window, "onboarding-login");
    // Writing the field does not redraw the window; changed() does.
    model.showEmailForm = true;
    model.changed();
    auto* email = window.findChild<QLineEdit*>("email");
    auto* password = window.findChild<QLineEdit*>("password");
    auto* submit = window.findChild<QPushButton*>("submit");
    ASSERT_TRUE(email && password && submit);
    EXPECT_FALSE(submit->isEnabled());
    // Qt sends textEdited for the user's typing but not for setText(), so the test emits it
    // itself. Without that the form's handler would not run and the button would stay disabled.
    email->setText("user@standin.test");
    emit email->textEdited(email->text());
    password->setText("secret");
    emit password->textEdited(password->text());
    EXPECT_TRUE(submit->isEnabled());
    testing::saveScreenshot(window, "onboarding-email-form");
    submit->click();
    EXPECT_EQ(account.calls.back(), "signIn user@standin.test secret");

    account.setAuthenticated(true);
    testing::processEvents();
    EXPECT_EQ(window.findChild<QLabel*>("permissionTitle")->text(), "screen recording");
    EXPECT_EQ(window.findChild<QLabel*>("permissionProgress")->text(), "0 of 4 granted");
    testing::saveScreenshot(window, "onboarding-permissions");

    // With everything granted at once, a single tick passes the remaining sub-steps and enters the
    // agents step, which starts exactly one scan by itself.
    probe.screen = probe.input = probe.browser = probe.disk = true;
    model.permissionPollTick();
    testing::processEvents();
    EXPECT_EQ(model.step(), Step::agents);
    EXPECT_EQ(scans, 1);
    // An empty result must show the label for no agents, and continuing from there must still be
    // possible.
    pendingScan({});
    testing::processEvents();
    EXPECT_NE(window.findChild<QLabel*>("noAgents"), nullptr);
    testing::saveScreenshot(window, "onboarding-agents");
    window.findChild<QPushButton*>("agentsContinue")->click();
    testing::processEvents();
    EXPECT_EQ(daemon.calls, std::vector<std::string>{"start"});
    ASSERT_NE(window.pairingView(), nullptr);
    // The machine registers after the step appeared: the code follows.
    EXPECT_EQ(daemon.pairing->creationCount, 0);
    daemon.registerMachine(*parseUuid("3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"));
    ASSERT_EQ(daemon.pairing->creationCount, 1);
    // Answers the request that the registration set off. The code's twelve letters are shown in
    // upper case in groups of four, and the expiry lies five minutes after the fixed clock, so the
    // pairing is still valid.
    daemon.pairing->creations.front()(CreatedPairing{"bexil://pair?m=3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4&t=tok", "tok",
                                                     "abcdefghijkl", now + std::chrono::minutes(5)});
    testing::processEvents();
    EXPECT_EQ(window.findChild<QLabel*>("connectionCode")->text(), "ABCD-EFGH-IJKL");
    EXPECT_FALSE(window.pairingView()->shownQr().isNull());
    testing::saveScreenshot(window, "onboarding-ready");
}

}  // namespace
}  // namespace bexil::desktop
