// The windows as a user sees them on an X display of its own: real
// top-level windows under the X server, read back as its pixels, their
// texts measured in their own fonts against the room their window gives
// them, and closed as a window manager closes them.
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include "app/desktop/MenuBarModel.hpp"
#include "app/desktop/MenuBarPanel.hpp"
#include "app/desktop/OnboardingModel.hpp"
#include "app/desktop/OnboardingWindow.hpp"
#include "app/desktop/PairingQRView.hpp"
#include "app/desktop/RecordingControls.hpp"
#include "app/desktop/Relocation.hpp"
#include "app/desktop/SettingsModel.hpp"
#include "app/desktop/SettingsWindow.hpp"
#include "app/desktop/Style.hpp"
#include "app/windowed/TextFit.hpp"
#include "platform/linux/XcbConnection.hpp"
#include "support/MemoryUserDefaults.hpp"
#include "support/TempFolder.hpp"
#include "support/XvfbDisplay.hpp"

namespace bexil::desktop {
namespace {

namespace fs = std::filesystem;
using Step = OnboardingModel::OnboardingStep;
using Sub = OnboardingModel::PermissionSubStep;

using testing::SetPermissions;
using testing::shown;

// One X server and one application for the suite, with the windows' font.
class WindowsOnXvfb : public ::testing::Test {
protected:
    // DISPLAY and the platform name are read when the QApplication is built, so both are set
    // before it. Without an X server the function stops early and SetUp skips each test with the
    // reason.
    static void SetUpTestSuite() {
        display_ = testing::XvfbDisplay::start(whyNot_).release();
        if (!display_) return;
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // QApplication refers to these for as long as it lives, so they cannot be locals of this
        // function.
        static int argc = 1;
        static char name[] = "bexil-desktop";
        static char* argv[] = {name, nullptr};
        qt_ = new QApplication(argc, argv);
        // addApplicationFont gives -1 when the file cannot be loaded; the application then keeps
        // its default font and the tests still run.
        auto font = QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
        if (font >= 0) QApplication::setFont(QFont(QFontDatabase::applicationFontFamilies(font).front(), 10));
    }
    // The application closes its X connection when deleted, so it goes before the server. Deleting
    // null is harmless, which covers a suite that never started.
    static void TearDownTestSuite() {
        delete qt_;
        qt_ = nullptr;
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        if (!display_) GTEST_SKIP() << whyNot_;
    }

    // Shows the window on the X server and waits until it is exposed and drawn.
    static void showOnScreen(QWidget& window) {
        window.show();
        // A window that is not exposed yet has no pixels to read back and may miss input, so the
        // tests wait up to ten seconds for it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
        settle();
    }
    // Lets layouts, paints and deferred deletions run.
    static void settle() {
        // Deferred deletions are not delivered by processEvents and have to be sent by hand. Each
        // round may post new work, so it is repeated, and the last call handles what the final
        // deletions left.
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        QApplication::processEvents();
    }
    // The window's pixels as the X server holds them, saved as a screenshot.
    static QImage drawn(QWidget& window, const std::string& name) {
        // The picture is in device pixels, not in the widget's own units; barFilled scales its
        // coordinates accordingly. RGB32 has no alpha, so colours can be compared directly.
        auto image = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        auto folder = fs::path(BEXIL_BINARY_DIR) / "screenshots";
        fs::create_directories(folder);
        image.save(QString::fromStdString((folder / (name + ".png")).string()));
        return image;
    }
    // The texts cut off in the window as shown, after saving its picture.
    static std::vector<std::string> clipped(QWidget& window, const std::string& name) {
        // The window is settled before it is drawn and measured, so the saved picture shows the
        // state a failure reports.
        settle();
        drawn(window, name);
        return testing::clippedTexts(window);
    }
    static void closeFromTitleBar(QWidget& window) {
        // The request is addressed by display name and X window id and reaches Qt through the
        // event loop, so a caller has to wait for its effect. X ids fit in 32 bits, hence the
        // cast.
        testing::closeFromTitleBar(display_->name(), static_cast<std::uint32_t>(window.winId()));
    }

    static inline testing::XvfbDisplay* display_ = nullptr;
    static inline QApplication* qt_ = nullptr;
    static inline std::string whyNot_;
};

// Runs the same round for each way of dismissing the dialog: open it, type part of the
// confirmation, dismiss it, then change the account and daemon and see that nothing comes back.
TEST_F(WindowsOnXvfb, ADeleteDialogClosedWithEscOrTheTitleBarStaysClosed) {
    testing::RecordingAccount account;
    testing::RecordingDaemon daemon;
    SettingsModel model(account, daemon, 8642);
    account.mail = "mx@example.com";
    account.setAuthenticated(true);
    SettingsWindow window(model);
    showOnScreen(window);

    auto dismissals = std::vector<std::function<void(QDialog&)>>{
        [](QDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); },
        [](QDialog& dialog) { closeFromTitleBar(dialog); },
    };
    for (std::size_t i = 0; i < dismissals.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "Esc" : "the title bar's close");
        QTest::mouseClick(window.findChild<QPushButton*>("deleteAccount"), Qt::LeftButton);
        // QPointer turns null when the dialog is deleted, so the loop below can ask about it after
        // it has gone.
        QPointer<QDialog> dialog = window.deleteDialog();
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.data(), 10000));
        // Something has to be typed, or the check that the text is cleared would pass without
        // proving anything.
        QTest::keyClicks(dialog->findChild<QLineEdit*>("deleteConfirmText"), "DEL");
        // A busy X server may take the first request before the dialog's own
        // handling is in place: the user presses again, so does the test.
        bool gone = false;
        // At most ten attempts of one second each. A dialog that is already deleted is not
        // dismissed again, and either being hidden or being deleted counts as gone.
        for (int attempt = 0; attempt < 10 && !gone; ++attempt) {
            if (dialog) dismissals[i](*dialog);
            gone = QTest::qWaitFor([&] { return !dialog || !dialog->isVisible(); }, 1000);
        }
        ASSERT_TRUE(gone);
        // Hiding the dialog is not enough: the model must also drop its wish to show it.
        EXPECT_FALSE(model.showDeleteConfirmation);
        // The next change of the window opens nothing, and the typed text is gone as a cancel leaves it.
        daemon.start();
        account.setAuthenticated(true);
        settle();
        EXPECT_EQ(window.deleteDialog(), nullptr);
        // Goes through all top-level widgets as well, which would find a dialog that the window
        // itself no longer reports.
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* open = qobject_cast<QDialog*>(widget)) {
                EXPECT_FALSE(open->isVisible());
            }
        }
        EXPECT_EQ(model.deleteConfirmText, "");
        // Neither way of closing may reach the account; the list stays empty across both rounds.
        EXPECT_TRUE(account.calls.empty());
    }
}

// Walks the signed-out page in one sitting: providers, sign-in form, sign-up form and back. Later
// steps rely on the state the earlier ones left, such as the typed address and the opened eye.
TEST_F(WindowsOnXvfb, TheSignedOutSettingsPageOffersTheProvidersTheEyeAndTheWayBack) {
    testing::RecordingAccount account;
    testing::RecordingDaemon daemon;
    SettingsModel model(account, daemon, 8642);
    SettingsWindow window(model);
    showOnScreen(window);

    auto* providers = shown<QWidget>(window, "providers");
    ASSERT_TRUE(providers);
    std::vector<QString> titles;
    // findChildren returns the buttons in the order they were added to their parent, so the titles
    // can be checked by index.
    for (auto* button : providers->findChildren<QPushButton*>()) titles.push_back(button->text());
    // Fatal, since the lines below index three entries.
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[0], "Sign in with Apple");
    EXPECT_EQ(titles[1], "Sign in with GitHub");
    EXPECT_TRUE(titles[2].endsWith("Sign in with Email"));
    // `shown` passes over children that exist but are hidden, so null here means not visible; the
    // field may already have been built.
    EXPECT_EQ(shown<QLineEdit>(window, "email"), nullptr) << "the form waits behind the providers";
    EXPECT_EQ(clipped(window, "settings-xvfb-providers"), std::vector<std::string>{});

    QTest::mouseClick(shown<QPushButton>(window, "signInWithApple"), Qt::LeftButton);
    QTest::mouseClick(shown<QPushButton>(window, "signInWithGitHub"), Qt::LeftButton);
    // Compares the whole list, so both the order and the absence of extra calls are checked.
    EXPECT_EQ(account.calls, (std::vector<std::string>{"apple", "github"}));

    QTest::mouseClick(shown<QPushButton>(window, "signInWithEmail"), Qt::LeftButton);
    settle();
    // This pointer is used until the eye is pressed a second time, so switching to sign-up has to
    // keep the same field instead of building a new one. The same goes for `eye`.
    auto* password = shown<QLineEdit>(window, "password");
    ASSERT_TRUE(password);
    EXPECT_EQ(shown<QWidget>(window, "providers"), nullptr);
    QTest::keyClicks(shown<QLineEdit>(window, "email"), "mx@example.com");
    QTest::keyClicks(password, "hunter2");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    auto* eye = shown<QPushButton>(window, "showPassword");
    ASSERT_TRUE(eye);
    QTest::mouseClick(eye, Qt::LeftButton);
    settle();
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(eye->text().endsWith("hide password"));
    QTest::mouseClick(shown<QPushButton>(window, "modeLink"), Qt::LeftButton);
    settle();
    // This field first appears after the eye was opened, so it has to take over the current state
    // and not start hidden.
    auto* confirm = shown<QLineEdit>(window, "confirmPassword");
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->echoMode(), QLineEdit::Normal) << "the eye shows both passwords";
    // One character differs from the password typed above, which brings up the mismatch message.
    QTest::keyClicks(confirm, "hunter3");
    settle();
    EXPECT_EQ(shown<QLabel>(window, "formMessage")->text(), "passwords don't match");
    EXPECT_EQ(clipped(window, "settings-xvfb-sign-up"), std::vector<std::string>{});
    QTest::mouseClick(eye, Qt::LeftButton);
    settle();
    // A second press hides the password again, so the eye works as a toggle.
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);

    QTest::mouseClick(shown<QPushButton>(window, "back"), Qt::LeftButton);
    settle();
    EXPECT_NE(shown<QWidget>(window, "providers"), nullptr);
    EXPECT_EQ(shown<QLineEdit>(window, "password"), nullptr);
    // The form is hidden by now, so the address is read from the model.
    EXPECT_EQ(model.email, "mx@example.com") << "going back keeps what was typed";
}

// The tray icon's picture at 32 x 32: the update mark is a white disc, the
// program's mark a rounded square in the surface colour, dimmed while the
// daemon is stopped.
enum class Mark { update, lit, dimmed, other };
// Tells the marks apart by a single pixel near the left edge at half height, (6, 16) of 32 x 32.
// White is tested first, then the surface colour, whose opacity separates lit from dimmed.
Mark markOf(const QIcon& icon) {
    // ARGB32 stores colour apart from alpha, so a dimmed mark still shows the surface colour and
    // differs only in its alpha.
    auto image = icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    // An icon may hand back a pixmap of another size, and the fixed coordinates would then hit a
    // different part of the picture.
    if (image.size() != QSize(32, 32)) return Mark::other;
    QColor edge = image.pixelColor(6, 16);
    if (edge.alpha() == 255 && edge.red() > 240 && edge.green() > 240 && edge.blue() > 240) return Mark::update;
    auto surface = Style::color(Palette::surface());
    // The tolerance of 8 absorbs rounding from blending and conversion. For the alpha of a dimmed
    // mark it accepts 120 to 136; an alpha of 200 in the right colour gives `other`.
    auto near = [](int a, int b) { return std::abs(a - b) <= 8; };
    if (near(edge.red(), surface.red()) && near(edge.green(), surface.green()) && near(edge.blue(), surface.blue()))
        return edge.alpha() == 255 ? Mark::lit : near(edge.alpha(), 128) ? Mark::dimmed : Mark::other;
    return Mark::other;
}

// Takes the icon through dimmed, lit, update, lit and dimmed again, with the test in charge of
// both the feed and the hourly timer.
TEST_F(WindowsOnXvfb, TheTrayIconFollowsTheDaemonAndTheUpdateOffered) {
    testing::RecordingAccount account;
    testing::RecordingDaemon daemon;
    MemoryUserDefaults defaults;
    // The fetch below reads this by reference at each request, so assigning a new version changes
    // what the next check finds.
    std::string feedVersion = "1.0.0";
    // Receives the work the checker schedules. Calling it stands for the hour passing, so the test
    // does not wait. It is declared before the checker, whose callbacks refer to it.
    std::function<void()> hourly;
    UpdateChecker::Config config{boost::urls::url("https://updates.test/api/latest-version"), "1.0.0", {}};
    UpdateChecker updates(
        config, defaults,
        [&](HttpRequest, std::function<void(std::optional<HttpResponse>)> done) {
            HttpResponse answer;
            answer.status = 200;
            answer.body = R"({"version":")" + feedVersion +
                          R"(","downloadURL":"https://updates.test/d/Bexil.tar.gz","releaseNotes":"Faster pairing"})";
            // Posting delivers the answer from the event loop, after the request has returned. The
            // copies are needed because `answer` is a local.
            qtUiPost()([done, answer] { done(answer); });
        },
        [&](std::chrono::seconds, std::function<void()> work) { hourly = std::move(work); }, qtUiPost());
    MenuBarModel model(account, daemon, updates, WindowShell{[] {}, [] {}, [] {}, [] {}});
    MenuBarPanel panel(model);
    QSystemTrayIcon tray;
    panel.drawTrayIconOn(tray);
    // Nothing has started the daemon yet, so the first icon is the dimmed one.
    EXPECT_EQ(markOf(tray.icon()), Mark::dimmed);

    // Shown while signed in: the daemon starts, and the first check finds nothing new.
    account.authenticated = true;
    showOnScreen(panel);
    // Both conditions are needed: the check must be over, and the next one must be scheduled,
    // since calling an empty `hourly` would throw.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !updates.isChecking() && hourly; }, 10000));
    EXPECT_EQ(markOf(tray.icon()), Mark::lit);

    // An hour later the check finds a release.
    feedVersion = "9.0.0";
    // Runs the scheduled check at once; its result arrives through the event loop, hence the wait
    // that follows.
    hourly();
    ASSERT_TRUE(QTest::qWaitFor([&] { return updates.hasUpdate(); }, 10000));
    settle();
    EXPECT_EQ(markOf(tray.icon()), Mark::update);
    EXPECT_EQ(clipped(panel, "menubar-xvfb-update-card"), std::vector<std::string>{});

    // Dismissed: the program's mark again; stopped, dimmed.
    QTest::mouseClick(shown<QPushButton>(panel, "dismissUpdate"), Qt::LeftButton);
    settle();
    // The release is still on the feed, but once dismissed it no longer claims the icon, which
    // goes back to showing the daemon's state.
    EXPECT_EQ(markOf(tray.icon()), Mark::lit);
    daemon.stop();
    settle();
    EXPECT_EQ(markOf(tray.icon()), Mark::dimmed);
}

// The model is declared after everything it is built from, so it is destroyed first. A scan only
// leaves its callback in `pendingScan`; the tests here never call it, so no scan result arrives.
struct OnboardingParts {
    testing::RecordingAccount account;
    testing::RecordingDaemon daemon;
    SetPermissions probe;
    MemoryUserDefaults defaults;
    std::function<void(std::vector<AgentScanResult>)> pendingScan;
    OnboardingModel model{account, daemon, probe, defaults, [this](auto done) { pendingScan = std::move(done); }};
};

// The share of the permission bar's width that is drawn in `fill`.
double barFilled(QWidget& window, const QImage& image, const QColor& fill) {
    auto* bar = window.findChild<QWidget*>("permissionBar");
    // A share lies between 0 and 1, so -1 for a missing or hidden bar cannot pass for a
    // measurement.
    if (!bar || !bar->isVisible()) return -1;
    // Reads one row of pixels, one unit below the bar's top edge. Widget units are scaled to the
    // picture's device pixels: at a ratio of 2 a bar 400 wide is read across 800 pixels.
    auto origin = bar->mapTo(&window, QPoint(0, 1)) * window.devicePixelRatio();
    int width = static_cast<int>(bar->width() * window.devicePixelRatio());
    int lit = 0;
    for (int x = 0; x < width; ++x) {
        QColor p = image.pixelColor(origin.x() + x, origin.y());
        // The three channel differences are added and must stay below 40, which accepts slight
        // blending but not another colour.
        if (std::abs(p.red() - fill.red()) + std::abs(p.green() - fill.green()) + std::abs(p.blue() - fill.blue()) < 40)
            ++lit;
    }
    // The cast makes this a floating-point division: 200 lit pixels of 400 give 0.5, where
    // integers would give 0.
    return double(lit) / width;
}

TEST_F(WindowsOnXvfb, SetupFinishesWithoutTheOptionalCapabilities) {
    OnboardingParts parts;
    auto& model = parts.model;
    // Two of the four capabilities are granted, which is where "2 of 4" and the half-filled bar
    // below come from. Accessibility and automation stay missing throughout.
    parts.probe.screen = parts.probe.disk = true;
    parts.account.setAuthenticated(true);
    OnboardingWindow window(model, [] { return Timestamp{}; });
    std::vector<OnboardingModel::CloseOutcome> closed;
    // Collects every outcome instead of the last one, so a window that reported its closing twice
    // would be noticed.
    window.onClosed = [&](OnboardingModel::CloseOutcome outcome) { closed.push_back(outcome); };
    showOnScreen(window);

    // Accessibility is missing: the card says what that limits and how to get it.
    ASSERT_EQ(model.step(), Step::permissions);
    // Screen recording is already granted, so the first card shown is the first missing
    // capability.
    EXPECT_EQ(shown<QLabel>(window, "permissionTitle")->text(), "accessibility");
    auto* without = shown<QLabel>(window, "permissionWithout");
    ASSERT_TRUE(without);
    // simplified() turns line breaks and runs of spaces into single spaces, so the check does not
    // depend on how the text is broken.
    EXPECT_TRUE(without->text().simplified().startsWith("optional: without it"));
    EXPECT_NE(without->text().simplified().indexOf("to get it, install at-spi2-core"), -1);
    EXPECT_EQ(shown<QLabel>(window, "permissionProgress")->text(), "2 of 4 granted");
    auto image = drawn(window, "onboarding-xvfb-accessibility-optional");
    // Two of four is 0.5. The margin of 0.05 leaves room for rounded ends and whole pixels, yet
    // one or three of four (0.25 or 0.75) would fail.
    EXPECT_NEAR(barFilled(window, image, Style::color(Palette::white())), 0.5, 0.05) << "half the bar is filled";
    EXPECT_EQ(testing::clippedTexts(window), std::vector<std::string>{});
    // Closing now is no failure: the required permissions are there.
    EXPECT_EQ(parts.defaults.boolean("permissionsVerified"), true);

    QTest::mouseClick(shown<QPushButton>(window, "continueWithout"), Qt::LeftButton);
    settle();
    EXPECT_EQ(shown<QLabel>(window, "permissionTitle")->text(), "automation");
    EXPECT_NE(shown<QLabel>(window, "permissionWithout")->text().simplified().indexOf("google chrome or chromium"), -1);
    EXPECT_EQ(clipped(window, "onboarding-xvfb-automation-optional"), std::vector<std::string>{});
    // A poll while the card is up stays on it.
    model.permissionPollTick();
    settle();
    // Automation is still missing when the poll runs, so the poll must neither move on nor return
    // to the accessibility card that was passed over.
    EXPECT_EQ(model.permissionSubStep, Sub::automation);

    QTest::mouseClick(shown<QPushButton>(window, "continueWithout"), Qt::LeftButton);
    settle();
    // Both optional cards were declined and nothing was granted in between, so declining alone has
    // to lead to the next step.
    EXPECT_EQ(model.step(), Step::agents);
    window.close();
    ASSERT_EQ(closed.size(), 1u);
    // The agents step is still open when the window closes, and the setup counts as completed all
    // the same.
    EXPECT_EQ(closed.front(), OnboardingModel::CloseOutcome::completed);
    EXPECT_EQ(parts.defaults.integer("onboardingVersion"), OnboardingModel::kCurrentOnboardingVersion);
}

// The reverse of the test above: everything is granted except screen recording, so the one card
// left is the one that cannot be passed over.
TEST_F(WindowsOnXvfb, ARequiredPermissionStillBlocksAndHasNoWayAround) {
    OnboardingParts parts;
    parts.probe.input = parts.probe.browser = parts.probe.disk = true;
    parts.account.setAuthenticated(true);
    OnboardingWindow window(parts.model, [] { return Timestamp{}; });
    showOnScreen(window);
    EXPECT_EQ(shown<QLabel>(window, "permissionTitle")->text(), "screen recording");
    EXPECT_EQ(shown<QPushButton>(window, "continueWithout"), nullptr);
    EXPECT_EQ(shown<QLabel>(window, "permissionWithout"), nullptr);
    EXPECT_EQ(shown<QPushButton>(window, "permissionAction")->text(), "grant permission");
    // Asks the model directly, without closing the window: leaving now quits with an alert instead
    // of completing the setup.
    EXPECT_EQ(parts.model.close(), OnboardingModel::CloseOutcome::quitWithAlert);
}

TEST_F(WindowsOnXvfb, ThePairingViewSaysWhyItCannotPair) {
    testing::RecordingDaemon daemon;
    // The model is built on its own and follows the daemon before the view takes it over, since
    // `model` is null after the move below.
    auto model = std::make_unique<PairingQRModel>(
        daemon.machineId(), daemon.makePairingBackend(), [] { return Timestamp{}; }, [] {});
    model->followDaemon(daemon);
    PairingQRView view(std::move(model));
    // With margins of 24 on each side, 328 leaves 280 for the content, the width in which the
    // reason has to fit.
    view.setFixedWidth(328);
    view.setContentsMargins(24, 24, 24, 24);
    Style::paintBackground(view);
    showOnScreen(view);
    EXPECT_EQ(shown<QLabel>(view, "cannotPair"), nullptr) << "while the daemon starts, the view waits";

    // The daemon's own message is expected at the end of the label, so the view has to pass it on
    // unchanged.
    daemon.fail("No local IP available to register");
    settle();
    auto* reason = shown<QLabel>(view, "cannotPair");
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->text().endsWith("No local IP available to register"));
    EXPECT_EQ(view.findChild<QProgressBar*>()->isVisible(), false) << "no spinner for what will not come";
    EXPECT_EQ(clipped(view, "pairing-xvfb-cannot-pair"), std::vector<std::string>{});

    // Registered after all: the reason goes and the pairing is made.
    daemon.registerMachine(*parseUuid("3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"));
    settle();
    EXPECT_EQ(shown<QLabel>(view, "cannotPair"), nullptr);
    // Exactly one pairing was requested in the whole test, so neither the waiting nor the failure
    // asked for one.
    EXPECT_EQ(daemon.pairing->creationCount, 1);
}

// A shell that keeps what it is asked to start.
struct RecordingShell final : DesktopShell {
    struct Relaunch {
        fs::path executable;
        std::vector<std::string> arguments;
    };
    std::vector<Relaunch> relaunches;
    bool openURL(const std::string&) override { return true; }
    // Reports success without starting anything, so the relocation runs to its end inside the
    // test. The process id is ignored; the executable and its arguments are kept for the checks.
    bool relaunchAfterExit(int, const fs::path& executable, const std::vector<std::string>& arguments) override {
        relaunches.push_back({executable, arguments});
        return true;
    }
};

TEST_F(WindowsOnXvfb, TheMoveDialogSpeaksLinuxAndTheMovedCopyStartsWithTheSameOptions) {
    testing::TempFolder folder;
    auto bundle = folder / "Downloads" / "Bexil.app";
    fs::create_directories(bundle);
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the bundle is moved.
    std::ofstream(bundle / "bexil") << "program";
    RecordingShell shell;
    const std::vector<std::string> options = {"--lan-port", "9123", "--lan-address", "192.168.1.20"};

    // The dialog as the user meets it: read, pictured, then answered.
    std::string text, shownButton;
    std::vector<std::string> cut;
    // relocateIfNeeded does not return until its dialog is answered, so the answer has to come
    // from inside the dialog's event loop. The timer looks for the dialog every 20 ms.
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Until the dialog is exposed the tick does nothing and the next one tries again; a
        // picture taken earlier could be blank.
        if (!box || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
        // Stopped before settle(), which runs events and could otherwise enter this handler a
        // second time.
        answer.stop();
        settle();
        text = box->text().toStdString();
        auto* move = box->findChild<QPushButton*>("moveAndLaunch");
        ASSERT_TRUE(move);
        EXPECT_EQ(box->defaultButton(), move);
        // The accessible name is the caption without its mnemonic markers, so it can be compared
        // with what the user reads. In the button's raw text an ampersand has a meaning of its
        // own.
        shownButton = QAccessible::queryAccessibleInterface(move)->text(QAccessible::Name).toStdString();
        // Measured before the click, which closes the dialog. The results are kept in locals
        // outside the handler and checked once the call has returned.
        cut = clipped(*box, "relocation-xvfb");
        QTest::mouseClick(move, Qt::LeftButton);
    });
    answer.start();
    // Blocks while the timer's handler answers the dialog. Home is a folder inside the temporary
    // one, so the real Applications folder is not touched.
    EXPECT_FALSE(relocateIfNeeded(bundle, folder / "home", "Bexil", shell, options)) << "this instance ends";

    EXPECT_EQ(shownButton, "Move & Launch");
    EXPECT_EQ(text.find("needs to be"), std::string::npos) << text;
    // The dialog has to name the actual destination folder, not merely say that the program will
    // move.
    EXPECT_NE(text.find((folder / "home" / "Applications").string()), std::string::npos) << text;
    EXPECT_EQ(cut, std::vector<std::string>{});
    auto target = folder / "home" / "Applications" / "Bexil.app";
    EXPECT_TRUE(fs::exists(target / "bexil"));
    ASSERT_EQ(shell.relaunches.size(), 1u);
    // The relaunch must point to the program at its new place, not to the one in Downloads that
    // this instance was started from.
    EXPECT_EQ(shell.relaunches[0].executable, target / "bexil");
    // The whole list is compared, so a dropped, added or reordered option would fail.
    EXPECT_EQ(shell.relaunches[0].arguments, options);
}

}  // namespace
}  // namespace bexil::desktop
