// The panel as a user without a tray host sees it: a real window on an X
// display of its own, under the application's own event loop, its pixels
// read back from the X server and compared with a panel drawn fresh in the
// same state.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include "app/desktop/MenuBarModel.hpp"
#include "app/desktop/MenuBarPanel.hpp"
#include "app/desktop/RecordingControls.hpp"
#include "support/MemoryUserDefaults.hpp"
#include "support/XvfbDisplay.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;

// The window's pixels as the X server holds them.
QImage drawn(QWidget& window) {
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Pixels that differ by more than antialiasing noise.
int differingPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return a.width() * a.height() + b.width() * b.height();
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            if (std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 24)
                ++count;
        }
    return count;
}

void save(const QImage& image, const std::string& name) {
    auto folder = fs::path(BEXIL_BINARY_DIR) / "screenshots";
    fs::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

TEST(MenuBarPanelOnXvfb, EachStateIsDrawnOnceWithItsOwnRows) {
    std::string whyNot;
    auto display = testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    ::setenv("DISPLAY", display->name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "bexil-desktop";
    static char* argv[] = {name, nullptr};
    QApplication qt(argc, argv);
    auto font = QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    if (font >= 0) QApplication::setFont(QFont(QFontDatabase::applicationFontFamilies(font).front(), 10));

    testing::RecordingAccount account;
    testing::RecordingDaemon daemon;
    MemoryUserDefaults defaults;
    desktop::UpdateChecker::Config config{boost::urls::url("http://127.0.0.1:9/api/latest-version"), "1.0.0", {}};
    desktop::UpdateChecker updates(
        config, defaults, [](HttpRequest, std::function<void(std::optional<HttpResponse>)>) {}, [](auto, auto) {},
        desktop::qtUiPost());
    desktop::MenuBarModel model(account, daemon, updates, desktop::WindowShell{[] {}, [] {}, [] {}, [] {}});

    // Side by side: without a window manager an overlapped window's pixels
    // would be its neighbour's.
    desktop::MenuBarPanel live(model);
    live.move(0, 0);
    live.show();
    std::unique_ptr<desktop::MenuBarPanel> reference;
    QImage signedOut, signedOutReference, signedIn, signedInReference;

    // Each step takes what a window shows once the application's own event
    // loop has drawn it: the window is on screen and two reads a tick apart
    // agree. A step's first read comes a tick after the step before it acted.
    struct Step {
        std::function<QWidget*()> window;
        std::function<void(const QImage&)> take;
    };
    auto showReference = [&] {
        reference = std::make_unique<desktop::MenuBarPanel>(model);
        reference->move(400, 0);
        reference->show();
    };
    std::vector<Step> steps = {
        {[&] { return &live; },
         [&](const QImage& shown) {
             signedOut = shown;
             showReference();
         }},
        {[&] { return reference.get(); },
         [&](const QImage& shown) {
             signedOutReference = shown;
             reference.reset();
             // Signing in starts the daemon: other rows, online.
             account.setAuthenticated(true);
             model.appear();
         }},
        {[&] { return &live; },
         [&](const QImage& shown) {
             signedIn = shown;
             showReference();
         }},
        {[&] { return reference.get(); }, [&](const QImage& shown) { signedInReference = shown; }},
    };
    std::size_t next = 0;
    QImage lastRead;
    QTimer pace;
    pace.setInterval(150);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (next == steps.size()) {
            QApplication::quit();
            return;
        }
        auto* window = steps[next].window();
        if (!window->windowHandle() || !window->windowHandle()->isExposed()) return;
        auto read = drawn(*window);
        if (lastRead.isNull() || read != lastRead) {
            lastRead = read;
            return;
        }
        lastRead = QImage();
        steps[next++].take(read);
    });
    pace.start();
    // A window that never settles fails below, not by the suite's timeout.
    QTimer::singleShot(30000, [] { QApplication::quit(); });
    QApplication::exec();
    reference.reset();

    // Each panel shown signed in asks for a start; the daemon ignores a start while it runs.
    EXPECT_TRUE(daemon.running);
    EXPECT_EQ(std::count(daemon.calls.begin(), daemon.calls.end(), "stop"), 0);
    save(signedOut, "menubar-xvfb-signed-out");
    save(signedOutReference, "menubar-xvfb-signed-out-reference");
    save(signedIn, "menubar-xvfb-signed-in");
    save(signedInReference, "menubar-xvfb-signed-in-reference");
    ASSERT_EQ(next, steps.size()) << "every window settled on screen";
    // The two states differ, and each matches the panel drawn fresh in it.
    EXPECT_GT(differingPixels(signedOut, signedIn), 0);
    EXPECT_LE(differingPixels(signedOut, signedOutReference), signedOut.width() * signedOut.height() / 200);
    EXPECT_LE(differingPixels(signedIn, signedInReference), signedIn.width() * signedIn.height() / 200);
}

}  // namespace
}  // namespace bexil
