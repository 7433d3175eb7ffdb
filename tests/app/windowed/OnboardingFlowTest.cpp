// The windowed program in this process on an X display of its own, against
// the stand-in backend and relay: its real widgets driven as a user does,
// the pairing QR read back from the X server's pixels by zbarimg.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/Application.hpp"
#include "app/ProgramDaemon.hpp"
#include "app/desktop/DesktopApp.hpp"
#include "app/desktop/OnboardingWindow.hpp"
#include "app/desktop/Symbols.hpp"
#include "platform/MainBundle.hpp"
#include "shared/protocol/BexilConfig.hpp"
#include "shared/util/Uuid.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/SilentTcpListener.hpp"
#include "platform/SimpleSpawn.hpp"
#include "support/AccessibilityDesktop.hpp"

// The D-Bus and font libraries under Qt keep one-time allocations.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1\nleak:libfontconfig\n"; }

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessDaemon;

constexpr const char* kZbarimg = "/usr/bin/zbarimg";

desktop::OnboardingWindow* onboardingWindow() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* window = dynamic_cast<desktop::OnboardingWindow*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// Rebuilt rows leave hidden widgets behind until the event loop deletes them.
template <class W>
W* visibleChild(QWidget& window, const char* name) {
    for (auto* child : window.findChildren<W*>(name))
        if (child->isVisible()) return child;
    return nullptr;
}

QPushButton* buttonWithText(QWidget& window, const QString& text) {
    for (auto* button : window.findChildren<QPushButton*>())
        if (button->isVisible() && button->text().contains(text)) return button;
    return nullptr;
}

class OnboardingFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        session = testing::AccessibilityDesktop::start(whyNot);
        if (!session) GTEST_SKIP() << whyNot;
        if (!fs::exists(kZbarimg)) GTEST_SKIP() << "zbarimg is not installed (zbar-tools)";
        fixture =
            std::make_unique<HeadlessDaemon>(HeadlessDaemon::Options{BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {}});

        // This process is the program: its own folders, signed out.
        for (auto name : {"home", "data", "config", "runtime"}) fs::create_directories(root.path() / name);
        ::chmod((root.path() / "runtime").c_str(), 0700);
        ::setenv("HOME", (root.path() / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root.path() / "runtime").c_str(), 1);
        // The session's display and buses; nothing in HOME stands in for a grant.
        auto variables = session->environment();
        ::setenv("DISPLAY", variables.at("DISPLAY").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", variables.at("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);

        // The fixture's bundle, with the update feed on the stand-in too.
        info = MainBundle::readInfoDictionary(fixture->root() / "bundle");
        ASSERT_TRUE(info);
        auto backend = std::string(*info->text("BEXIL_SUPABASE_URL"));
        std::ifstream in(fixture->root() / "bundle" / "Info.plist");
        std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        plist.insert(plist.rfind("</dict>"), "\t<key>BEXIL_WEBSITE_URL</key>\n\t<string>" + backend + "</string>\n");
        std::ofstream(fixture->root() / "bundle" / "Info.plist") << plist;
        info = MainBundle::readInfoDictionary(fixture->root() / "bundle");
        BexilConfig::setInfoSource([info = info] { return info; });
    }

    fs::path home() const { return root.path() / "home"; }

    // The browser's control channel answers from now on.
    void startBrowser() {
        browser = std::make_unique<testing::SilentTcpListener>();
        fs::create_directories(home() / ".config" / "chromium");
        std::ofstream(home() / ".config" / "chromium" / "DevToolsActivePort")
            << browser->port() << "\n/devtools/browser/x\n";
    }

    std::unique_ptr<testing::AccessibilityDesktop> session;
    std::unique_ptr<HeadlessDaemon> fixture;
    testing::TempFolder root{"bexil-windowed"};
    std::optional<PropertyListDictionary> info;
    std::unique_ptr<testing::SilentTcpListener> browser;
};

TEST_F(OnboardingFlowTest, SignInMovesToThePermissionsAndTheReadyStepShowsAQrOfThePairingLink) {
    static int argc = 1;
    static char name[] = "bexil";
    static char* argv[] = {name, nullptr};
    QApplication qt(argc, argv);
    auto folders = ApplicationFolders::fromEnvironment();
    ASSERT_TRUE(folders);
    Application app(*folders);

    std::string decoded, shownLink;
    auto drive = [&] {
        desktop::OnboardingWindow* window = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (window = onboardingWindow()) != nullptr; }, 20000))
            << "signed out, the onboarding window opens by itself";

        auto* emailButton = buttonWithText(*window, "Sign in with Email");
        ASSERT_TRUE(emailButton);
        QTest::mouseClick(emailButton, Qt::LeftButton);
        QLineEdit* email = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (email = visibleChild<QLineEdit>(*window, "email")) != nullptr; }));
        QTest::keyClicks(email, HeadlessDaemon::kEmail);
        QTest::keyClicks(window->findChild<QLineEdit*>("password"), HeadlessDaemon::kPassword);
        auto* submit = window->findChild<QPushButton*>("submit");
        ASSERT_TRUE(QTest::qWaitFor([&] { return submit->isEnabled(); }));
        QTest::mouseClick(submit, Qt::LeftButton);

        // Signed in: the permissions step reads the machine itself. The
        // display, its input extension and the accessibility bus answer, and
        // full disk access is not needed; where Chromium is installed the
        // browser can be driven too and the first reading moves straight on
        // to the agents, else automation is the one card left to grant.
        if (!findOnPath("chromium")) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    auto* title = visibleChild<QLabel>(*window, "permissionTitle");
                    return title && title->text() == "automation";
                },
                20000))
                << "signing in moves to the permissions step";
            EXPECT_EQ(window->findChild<QLabel*>("permissionProgress")->text(), "3 of 4 granted");
            startBrowser();
            QTest::mouseClick(window->findChild<QPushButton*>("permissionAction"), Qt::LeftButton);
        }
        QPushButton* continueButton = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                continueButton = visibleChild<QPushButton>(*window, "agentsContinue");
                return continueButton && continueButton->isEnabled();
            },
            20000))
            << "all four granted: the agents step";
        EXPECT_TRUE(QTest::qWaitFor([&] {
            auto* pill = visibleChild<QLabel>(*window, "pill-permissions");
            return pill && pill->text().startsWith(desktop::symbolGlyph("checkmark"));
        })) << "the permissions step is done";
        QTest::mouseClick(continueButton, Qt::LeftButton);

        // The ready step starts the daemon; the QR comes once the machine is registered.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                auto* pairing = window->pairingView();
                return pairing && pairing->isVisible() && pairing->model().qrPayloadURL() &&
                       !pairing->model().qrImage().isNull();
            },
            30000))
            << "the ready step shows a pairing QR";
        shownLink = *window->pairingView()->model().qrPayloadURL();
        QTest::qWait(300);  // the QR painted on the X server

        auto shot = window->screen()->grabWindow(window->winId());
        auto folder = fs::path(BEXIL_BINARY_DIR) / "screenshots";
        fs::create_directories(folder);
        auto path = folder / "onboarding-ready-xvfb.png";
        ASSERT_TRUE(shot.save(QString::fromStdString(path.string())));
        auto zbar = testing::RunningProgram::run(kZbarimg, {"--raw", "-q", path.string()},
                                                 testing::RunningProgram::inheritedVariables());
        ASSERT_TRUE(zbar.status && zbar.status->code == 0) << zbar.errorText;
        ASSERT_FALSE(zbar.lines.empty());
        decoded = zbar.lines.front();
    };
    QTimer::singleShot(0, [&] {
        drive();
        QApplication::quit();
    });

    desktop::DesktopOptions options;
    options.lanPort = 0;
    // The namespace has no address but loopback for phones to reach.
    options.lanAddress = "127.0.0.1";
    options.info = info;
    EXPECT_EQ(desktop::runDesktop(app, argc, argv, options), 0);
    app.shutDown();

    // The link names this machine and the pairing the backend holds: its
    // token, which no read gives back, claims it.
    auto pairings = fixture->rows("/rest/v1/machine_pairings?select=machine_id");
    ASSERT_EQ(pairings.size(), 1u);
    auto machineId = parseUuid(pairings.front().as_object().at("machine_id").as_string());
    ASSERT_TRUE(machineId);
    const std::string prefix = "bexil://pair?m=" + uuidUpper(*machineId) + "&t=";
    ASSERT_TRUE(shownLink.starts_with(prefix)) << shownLink;
    auto expected = shownLink;
    auto claim = fixture->backend().send(
        "POST", "/functions/v1/claim-machine",
        {{"apikey", testing::HeadlessDaemon::kAnonKey},
         {"Authorization", "Bearer " + fixture->accessToken()},
         {"Content-Type", "application/json"}},
        boost::json::serialize(boost::json::object{{"machine_id", uuidUpper(*machineId)},
                                                   {"pairing_token", shownLink.substr(prefix.size())}}));
    EXPECT_EQ(claim.status, 200) << claim.body;
    EXPECT_EQ(decoded, expected) << "zbarimg reads the link from the window's pixels";
}

}  // namespace
}  // namespace bexil
