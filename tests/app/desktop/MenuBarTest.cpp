/*
 * Checks the menu bar's model and the panel drawn from it, using recording doubles for account and
 * daemon and a real UpdateChecker that reads its feed over loopback. The fixture's WindowShell
 * callbacks append names to a list, so a test sees which window was asked for without opening one.
 * Tests drive the model directly or build a MenuBarPanel on it and find widgets by object name.
 * Update checks finish asynchronously, so the outcome is read after pumping Qt events until the
 * checker is idle.
 */
#include <QFrame>
#include <QLabel>

#include <gtest/gtest.h>

#include "app/desktop/LoopbackFetch.hpp"
#include "app/desktop/MenuBarModel.hpp"
#include "app/desktop/MenuBarPanel.hpp"
#include "app/desktop/OffscreenApp.hpp"
#include "app/desktop/RecordingControls.hpp"
#include "support/MemoryUserDefaults.hpp"
#include "support/standin/StandinBackend.hpp"

namespace bexil::desktop {
namespace {

// Keeps the order of the rows, so one comparison covers both which rows exist and where they
// stand.
std::vector<std::string> titles(const std::vector<MenuBarModel::Row>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.title);
    return out;
}

struct MenuBarFixture : ::testing::Test {
    // The backend has to be started first, because the feed URL needs its port. The model comes
    // last, since it is built on the checker.
    void SetUp() override {
        testing::offscreenApp();
        backend.start();
        // The feed is measured against the 1.0.0 given here: a feed saying 1.0.0 counts as up to
        // date, one saying 1.1.0 as an update.
        UpdateChecker::Config config{
            boost::urls::url("http://127.0.0.1:" + std::to_string(backend.port()) + "/api/latest-version"),
            "1.0.0",
            {}};
        updates = std::make_unique<UpdateChecker>(
            config, defaults, loopback.fetch(), [](auto, auto) {}, qtUiPost());
        WindowShell shell{[this] { opened.push_back("onboarding"); }, [this] { opened.push_back("pairing-qr"); },
                          [this] { opened.push_back("settings"); }, [this] { opened.push_back("quit"); }};
        model = std::make_unique<MenuBarModel>(account, daemon, *updates, shell);
    }
    // Undoes SetUp in reverse: the model goes before the checker it was built on, and the backend
    // stops after the checker that asks it.
    void TearDown() override {
        model.reset();
        updates.reset();
        backend.stop();
    }
    // Calling it again replaces the page at the same path, which is how a test publishes a newer
    // version between two checks.
    void serveFeed(const std::string& version, int status = 200) {
        backend.servePage("/api/latest-version", status,
                          R"({"version":")" + version +
                              R"(","downloadURL":"https://127.0.0.1/d/Bexil.tar.gz","releaseNotes":"Faster pairing"})");
    }
    // Starts the check through the menu row, as a user would. The wait tests its condition at
    // once, so it relies on activate() having set isChecking() before it returns; otherwise the
    // previous result would be read.
    void checkAndWait() {
        model->activate(MenuBarModel::Action::checkForUpdates);
        EXPECT_TRUE(testing::waitUntil([&] { return !updates->isChecking(); }));
    }

    testing::StandinBackend backend;
    testing::LoopbackFetch loopback;
    MemoryUserDefaults defaults;
    testing::RecordingAccount account;
    testing::RecordingDaemon daemon;
    std::unique_ptr<UpdateChecker> updates;
    std::unique_ptr<MenuBarModel> model;
    std::vector<std::string> opened;
};

TEST_F(MenuBarFixture, RowsFollowTheSignInState) {
    EXPECT_EQ(titles(model->rows()),
              (std::vector<std::string>{"Sign In", "Show Pairing QR Code", "Setup", "Settings", "Check for Updates"}));
    // The field is flipped without a notification, so rows() has to work out the list when it is
    // called.
    account.authenticated = true;
    auto rows = model->rows();
    EXPECT_EQ(titles(rows),
              (std::vector<std::string>{"Show Pairing QR Code", "Setup", "Settings", "Check for Updates", "Sign Out"}));
    EXPECT_TRUE(rows.back().dividerBefore);
    // The percentage is cut, not rounded: 0.426 is 42.6 percent and shows as 42%.
    EXPECT_EQ(MenuBarModel::downloadText(0.426), "Downloading\u2026 42%");
    EXPECT_EQ(MenuBarModel::downloadText(1.0), "Downloading\u2026 100%");
}

TEST_F(MenuBarFixture, StartsTheDaemonOnlyWhenSignedInAndStopsItBeforeSignOutAndQuit) {
    serveFeed("1.0.0");
    // Signed out, appearing must leave the daemon alone; the same call after sign-in starts it.
    model->appear();
    EXPECT_TRUE(daemon.calls.empty());
    account.authenticated = true;
    model->appear();
    EXPECT_EQ(daemon.calls, std::vector<std::string>{"start"});
    EXPECT_EQ(model->statusText(), "online");

    // Even when the sign-out itself fails, the daemon has already been stopped and told to forget
    // the phones.
    account.signOutSucceeds = false;
    model->activate(MenuBarModel::Action::signOut);
    EXPECT_EQ(daemon.calls, (std::vector<std::string>{"start", "stop", "forgetPhones"}));
    EXPECT_EQ(account.calls.back(), "signOut");
    EXPECT_EQ(model->statusText(), "offline");

    // The termination hook and quit() together add two more stops, although the sign-out has
    // already stopped the daemon: a stop is not skipped because one came before.
    updates->onWillTerminate();
    model->quit();
    EXPECT_EQ(daemon.calls, (std::vector<std::string>{"start", "stop", "forgetPhones", "stop", "stop"}));
    EXPECT_EQ(opened.back(), "quit");
    // Lets a check begun by appear() finish before TearDown removes the checker and its backend.
    testing::waitUntil([&] { return !updates->isChecking(); });
}

TEST_F(MenuBarFixture, SaysUpToDateOnlyAfterACheckThatGotAnAnswer) {
    serveFeed("1.0.0");
    checkAndWait();
    EXPECT_TRUE(model->showUpToDateToast());
    // Stands for the end of the toast's display time, so the test need not wait for it.
    model->toastElapsed();
    EXPECT_FALSE(model->showUpToDateToast());

    // An error answer says nothing about the newest version, so the toast must stay away.
    backend.servePage("/api/latest-version", 500, "{}");
    checkAndWait();
    EXPECT_FALSE(model->showUpToDateToast());

    serveFeed("1.1.0");
    checkAndWait();
    EXPECT_FALSE(model->showUpToDateToast());
    EXPECT_TRUE(model->showsUpdateCard());
    EXPECT_EQ(model->updateTitle(), "v1.1.0 available");
    updates->dismissUpdate();
    EXPECT_FALSE(model->showsUpdateCard());
    // The forced check offers the dismissed release again.
    checkAndWait();
    EXPECT_TRUE(model->showsUpdateCard());
}

TEST_F(MenuBarFixture, RowsOpenTheirWindows) {
    // Sign-in and setup lead to the same window, which is why onboarding is expected twice.
    model->activate(MenuBarModel::Action::signIn);
    model->activate(MenuBarModel::Action::showPairing);
    model->activate(MenuBarModel::Action::setup);
    model->activate(MenuBarModel::Action::settings);
    EXPECT_EQ(opened, (std::vector<std::string>{"onboarding", "pairing-qr", "onboarding", "settings"}));
}

TEST_F(MenuBarFixture, PanelDrawsTheStateAndRunsItsRows) {
    serveFeed("1.1.0");
    account.authenticated = true;
    MenuBarPanel panel(*model);
    panel.show();
    // Nothing here asks for a check: showing the panel has to start one. The wait covers both the
    // release being found and the checker going idle.
    EXPECT_TRUE(testing::waitUntil([&] { return updates->availableUpdate().has_value() && !updates->isChecking(); }));
    testing::processEvents();
    auto* status = panel.findChild<QLabel*>("status");
    ASSERT_NE(status, nullptr);
    // Comparing the ending is enough to tell the states apart, as "offline" does not end in
    // "online".
    EXPECT_TRUE(status->text().endsWith("online"));
    EXPECT_NE(panel.findChild<QFrame*>("updateCard"), nullptr);
    EXPECT_NE(panel.findChild<QPushButton*>("dismissUpdate"), nullptr);
    testing::saveScreenshot(panel, "menu-bar-panel");
    EXPECT_FALSE(panel.trayIcon().isNull());

    ASSERT_NE(panel.rowButton("Show Pairing QR Code"), nullptr);
    EXPECT_EQ(panel.rowButton("Sign In"), nullptr);
    panel.rowButton("Show Pairing QR Code")->click();
    EXPECT_EQ(opened.back(), "pairing-qr");
    panel.findChild<QPushButton*>("dismissUpdate")->click();
    // A widget released with deleteLater() can still be found by name until its deferred delete is
    // handled, so events are pumped before the lookup.
    testing::processEvents();
    EXPECT_EQ(panel.findChild<QFrame*>("updateCard"), nullptr);
    panel.rowButton("Sign Out")->click();
    testing::processEvents();
    EXPECT_NE(panel.rowButton("Sign In"), nullptr);
    // The label is looked up again instead of reusing the earlier pointer, which may be stale if
    // the panel has rebuilt its widgets.
    EXPECT_TRUE(panel.findChild<QLabel*>("status")->text().endsWith("offline"));
    testing::saveScreenshot(panel, "menu-bar-panel-signed-out");
}

TEST_F(MenuBarFixture, PanelSaysWhileTheLanIsOffAndWhy) {
    account.authenticated = true;
    MenuBarPanel panel(*model);
    panel.show();
    testing::processEvents();
    EXPECT_EQ(panel.findChild<QLabel*>("lanNotice"), nullptr);

    daemon.lan = "LAN: off \u2014 port 8642 is in use by python3 (pid 812)";
    // Setting the field tells nobody; the notification makes the panel read it again.
    daemon.changes().notify();
    testing::processEvents();
    auto* notice = panel.findChild<QLabel*>("lanNotice");
    ASSERT_NE(notice, nullptr);
    // simplified() turns line breaks and runs of spaces into single spaces, so the way the label
    // wraps its text does not matter.
    EXPECT_EQ(notice->text().simplified().toStdString(), *daemon.lan);
    testing::saveScreenshot(panel, "menu-bar-panel-lan-off");

    daemon.lan.reset();
    daemon.changes().notify();
    testing::processEvents();
    EXPECT_EQ(panel.findChild<QLabel*>("lanNotice"), nullptr);
}

}  // namespace
}  // namespace bexil::desktop
