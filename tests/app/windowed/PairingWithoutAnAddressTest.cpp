// The windowed program in this process on a machine with no address but
// loopback (the tests of this folder run in a network namespace of their
// own), signed in against the stand-in: its pairing window as the user
// opens it from the panel.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/Application.hpp"
#include "app/desktop/DesktopApp.hpp"
#include "app/desktop/MenuBarPanel.hpp"
#include "app/desktop/PairingQRView.hpp"
#include "app/windowed/TextFit.hpp"
#include "platform/MainBundle.hpp"
#include "platform/services/PlatformServices.hpp"
#include "shared/protocol/BexilConfig.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/XvfbDisplay.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessDaemon;

// Returns the first visible top-level widget whose dynamic type is W, or null while there is none.
// Callers poll it, because windows appear only as the event loop runs; hidden windows are passed
// over.
template <class W>
W* visibleWindow() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* window = dynamic_cast<W*>(widget); window && window->isVisible()) return window;
    return nullptr;
}

TEST(PairingWithoutAnAddress, ThePairingWindowSaysWhyThisComputerCannotBePaired) {
    // Checked before the display and the fixture start: with another address the message expected
    // below would have no cause to appear.
    if (makeSystemProbes()->localIPAddress()) GTEST_SKIP() << "this machine has an address besides loopback";
    std::string whyNot;
    auto display = testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    HeadlessDaemon fixture({BEXIL_PROGRAM, BEXIL_STANDIN_PROGRAM, {}, {}});
    // This process is the program, in the fixture's signed-in folders.
    for (const auto& [name, value] : fixture.environment())
        if (name == "HOME" || name.starts_with("XDG_")) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("DISPLAY", display->name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    auto info = MainBundle::readInfoDictionary(fixture.root() / "bundle");
    ASSERT_TRUE(info);
    BexilConfig::setInfoSource([info] { return info; });

    // QApplication keeps references to argc and argv for its whole life, so they are static. It
    // also picks its platform and display when constructed, so the environment has to be set
    // before that.
    static int argc = 1;
    static char name[] = "bexil";
    static char* argv[] = {name, nullptr};
    QApplication qt(argc, argv);
    auto folders = ApplicationFolders::fromEnvironment();
    ASSERT_TRUE(folders);
    Application app(*folders);

    // Filled in while the widgets exist and checked after runDesktop has returned. If the drive
    // stops early, reason stays empty and the searches for its text fail.
    std::string reason;
    std::vector<std::string> clipped;
    // A failed ASSERT returns from this lambda only, not from the test body.
    auto drive = [&] {
        desktop::MenuBarPanel* panel = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (panel = visibleWindow<desktop::MenuBarPanel>()) != nullptr; }, 30000))
            << "without a tray host the panel is a window";
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel->rowButton("Show Pairing QR Code") != nullptr; }, 10000));
        QTest::mouseClick(panel->rowButton("Show Pairing QR Code"), Qt::LeftButton);
        desktop::PairingQRView* pairing = nullptr;
        QLabel* why = nullptr;
        // Both pointers are looked up afresh on each poll, so the wait holds no widget from an
        // earlier round. The label must be visible, not merely present as a child.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                pairing = visibleWindow<desktop::PairingQRView>();
                why = pairing ? pairing->findChild<QLabel*>("cannotPair") : nullptr;
                return why && why->isVisible();
            },
            30000))
            << "the pairing window says why instead of spinning";
        reason = why->text().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pairing, 10000));
        QTest::qWait(100);  // painted on the X server
        auto folder = fs::path(BEXIL_BINARY_DIR) / "screenshots";
        fs::create_directories(folder);
        pairing->screen()
            ->grabWindow(pairing->winId())
            .save(QString::fromStdString((folder / "pairing-xvfb-no-address.png").string()));
        clipped = testing::clippedTexts(*pairing);
        EXPECT_FALSE(pairing->model().qrPayloadURL());
    };
    // Queued now, this runs once an event loop starts; the waits inside drive keep processing
    // events meanwhile. The exit follows even when an ASSERT cut drive short, so the loop is still
    // told to end.
    QTimer::singleShot(0, [&] {
        drive();
        QApplication::exit(0);
    });
    desktop::DesktopOptions options;
    options.lanPort = 0;
    options.info = info;
    EXPECT_EQ(desktop::runDesktop(app, argc, argv, options), 0);
    app.shutDown();

    EXPECT_NE(reason.find("can't be paired"), std::string::npos) << reason;
    EXPECT_NE(reason.find("No local IP available to register"), std::string::npos) << reason;
    EXPECT_EQ(clipped, std::vector<std::string>{});
}

}  // namespace
}  // namespace bexil
