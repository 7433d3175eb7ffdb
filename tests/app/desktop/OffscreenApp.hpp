#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QWidget>

namespace bexil::testing {

// One QApplication for the test program, on Qt's offscreen platform with a
// fixed font so screenshots look the same on every machine.
inline QApplication& offscreenApp() {
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "bexil-desktop-test";
        static char* argv[] = {name, nullptr};
        auto* created = new QApplication(argc, argv);
        auto id = QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
        if (id >= 0) {
            auto families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty()) QApplication::setFont(QFont(families.front(), 10));
        }
        return created;
    }();
    return *app;
}

// Lets queued events and paints run.
inline void processEvents(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Writes the widget's picture to <build>/screenshots/<name>.png and returns the path.
inline std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name) {
    std::filesystem::path folder = std::filesystem::path(BEXIL_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    auto path = folder / (name + ".png");
    widget.grab().save(QString::fromStdString(path.string()));
    return path;
}

}  // namespace bexil::testing
