#include "app/desktop/OffscreenApp.hpp"

#include <gtest/gtest.h>

// Fontconfig keeps its caches for the life of the process; they are not leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace bexil::testing {
namespace {

TEST(OffscreenApp, DrawsWithTheFixedFontOnTheOffscreenPlatform) {
    offscreenApp();
    EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
    EXPECT_EQ(QApplication::font().family(), "DejaVu Sans Mono");
}

}  // namespace
}  // namespace bexil::testing
