/*
 * Tests the settings model directly and then through its window, with recorded doubles for the
 * account and the daemon. A change of sign-in state reaches the model through the account's
 * notifications, and the model answers by calling the daemon, so most checks compare the recorded
 * calls and their order. Account deletion stays open until the test answers it.
 */
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "app/desktop/OffscreenApp.hpp"
#include "app/desktop/RecordingControls.hpp"
#include "app/desktop/SettingsModel.hpp"
#include "app/desktop/SettingsWindow.hpp"

namespace bexil::desktop {
namespace {

struct SettingsFixture : ::testing::Test {
    testing::RecordingAccount account;
    testing::RecordingDaemon daemon;
    // Declared last because it is built from the two doubles: they are constructed before it and
    // destroyed after it.
    SettingsModel model{account, daemon, 8642};
};

TEST_F(SettingsFixture, InitialsOfTheEmail) {
    struct Case {
        std::optional<std::string> email;
        std::string initials, line;
    };
    const std::vector<Case> cases = {
        {"mx@example.com", "MX", "mx@example.com"},
        {"a@b.c", "A@", "a@b.c"},
        {"z", "Z", "z"},
        {std::nullopt, "", "unknown"},
        {"\xc3\xa9tienne@x.fr", "\xc3\x89T", "\xc3\xa9tienne@x.fr"},
    };
    for (const auto& c : cases) {
        account.mail = c.email;
        EXPECT_EQ(model.userInitials(), c.initials);
        EXPECT_EQ(model.emailLine(), c.line);
    }
}

TEST_F(SettingsFixture, DeletesOnlyForTheExactWordAndStopsTheDaemonFirst) {
    account.setAuthenticated(true);
    // Signing in is what started the daemon, through the account's notification.
    EXPECT_EQ(daemon.calls, std::vector<std::string>{"start"});
    for (const char* typed : {"delete", "Delete", "DELETE "}) {
        model.askToDelete();
        model.deleteConfirmText = typed;
        model.confirmDelete();
        EXPECT_FALSE(model.isDeleting);
        // A refused word stays in the field, so the user can correct it.
        EXPECT_EQ(model.deleteConfirmText, typed);
    }
    EXPECT_TRUE(account.calls.empty());
    model.cancelDelete();
    EXPECT_EQ(model.deleteConfirmText, "");

    model.deleteConfirmText = "DELETE";
    // With the right word the model sends the request and stays in the deleting state until the
    // account answers.
    model.confirmDelete();
    EXPECT_TRUE(model.isDeleting);
    account.pendingDeletion("Failed to delete account: Unknown error");
    EXPECT_FALSE(model.isDeleting);
    EXPECT_EQ(model.deleteError, "Failed to delete account: Unknown error");
    // A failed deletion keeps the user signed in.
    EXPECT_TRUE(account.authenticated);

    // The word is still in place after the failure, so a retry needs no typing. The old error goes
    // as soon as the new request starts.
    model.confirmDelete();
    EXPECT_FALSE(model.deleteError);
    account.pendingDeletion(std::nullopt);
    // Exactly one stop: the failed attempt did not add one, and neither did the notification that
    // the sign-out sends.
    EXPECT_EQ(daemon.calls, (std::vector<std::string>{"start", "stop", "forgetPhones"}));
    EXPECT_EQ(account.calls.back(), "signOut");
    EXPECT_FALSE(account.authenticated);
    EXPECT_FALSE(model.isDeleting);
}

TEST_F(SettingsFixture, SignOutStopsTheDaemonAndClearsThePasswords) {
    account.setAuthenticated(true);
    model.password = "secret";
    model.confirmPassword = "secret";
    model.signOut();
    EXPECT_EQ(daemon.calls, (std::vector<std::string>{"start", "stop", "forgetPhones"}));
    // Both password fields are emptied so that they do not outlive the session.
    EXPECT_EQ(model.password, "");
    EXPECT_EQ(model.confirmPassword, "");
    EXPECT_EQ(model.statusText(), "stopped");
    // A sign-in while the daemon already runs starts nothing more.
    daemon.running = true;
    account.setAuthenticated(true);
    // The count stays at the three calls made before: start, stop and forgetPhones.
    EXPECT_EQ(daemon.calls.size(), 3u);
}

TEST_F(SettingsFixture, WindowShowsBothTabsAndRunsTheDeletion) {
    // Qt needs an application object before any widget is created.
    testing::offscreenApp();
    // Set before signing in, because only the sign-in notifies.
    account.mail = "mx@example.com";
    account.setAuthenticated(true);
    SettingsWindow window(model);
    window.show();
    testing::processEvents();
    EXPECT_EQ(window.findChild<QLabel*>("initials")->text(), "MX");
    testing::saveScreenshot(window, "settings-account");
    window.findChild<QPushButton*>("deleteAccount")->click();
    testing::processEvents();
    // A fatal check, as the next lines use the dialog's pointer.
    ASSERT_NE(window.deleteDialog(), nullptr);
    auto* typed = window.deleteDialog()->findChild<QLineEdit*>("deleteConfirmText");
    typed->setText("DELETE");
    // QLineEdit emits textEdited for typing but not for setText, so the test sends the signal
    // itself.
    emit typed->textEdited(typed->text());
    window.deleteDialog()->findChild<QPushButton*>("confirmDelete")->click();
    EXPECT_TRUE(model.isDeleting);
    account.pendingDeletion("Failed to delete account: no");
    testing::processEvents();
    EXPECT_EQ(window.findChild<QLabel*>("deleteError")->text(), "Failed to delete account: no");

    window.setCurrentIndex(1);
    testing::processEvents();
    EXPECT_EQ(window.findChild<QLabel*>("port")->text(), "8642");
    EXPECT_EQ(window.findChild<QLabel*>("daemonStatus")->text(), "running");
    testing::saveScreenshot(window, "settings-connection");
    window.setCurrentIndex(0);
    account.setAuthenticated(false);
    testing::processEvents();
    testing::saveScreenshot(window, "settings-signed-out");
}

TEST_F(SettingsFixture, TheLegalLinksOpenTheMakersPagesInTheBrowser) {
    testing::offscreenApp();
    account.setAuthenticated(true);
    SettingsWindow window(model);
    std::vector<std::string> opened;
    // Replaced before any link is activated, so addresses are collected and no browser opens.
    window.openURL = [&](const std::string& url) { opened.push_back(url); };
    window.siteURL = "https://bexil.dev";
    window.show();
    testing::processEvents();
    auto* legal = window.findChild<QLabel*>("legalLinks");
    ASSERT_TRUE(legal);
    EXPECT_EQ(legal->textFormat(), Qt::RichText);
    // Each link as the label holds it, activated as a click does.
    QRegularExpression anchor(R"re(<a href="([^"]+)"[^>]*>([^<]+)</a>)re");
    std::vector<std::string> texts;
    for (auto match = anchor.globalMatch(legal->text()); match.hasNext();) {
        auto found = match.next();
        texts.push_back(found.captured(2).toStdString());
        emit legal->linkActivated(found.captured(1));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Terms of Use", "Privacy Policy"}));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://bexil.dev/terms", "https://bexil.dev/privacy"}));
}

}  // namespace
}  // namespace bexil::desktop
