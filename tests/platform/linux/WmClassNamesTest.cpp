/*
 * Runs a table of WM_CLASS instance and class pairs through the lookup that turns them into
 * application names.
 */
#include "platform/linux/WmClassNames.hpp"

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(WmClassNamesTest, BrowsersAndTerminalsGetTheNamesTheStackSearchUses) {
    struct Case {
        const char* instance;
        const char* className;
        const char* name;
    };
    // "firefox-esr" becomes "Firefox" although its instance is "Navigator"; "Tester" shows that an
    // unlisted class is used as it is, and "lonely" that an empty class gives way to the instance.
    for (const auto& c : std::vector<Case>{{"chromium", "Chromium", "Google Chrome"},
                                           {"google-chrome", "Google-chrome", "Google Chrome"},
                                           {"Navigator", "firefox-esr", "Firefox"},
                                           {"xterm", "XTerm", "Terminal"},
                                           {"gnome-terminal-server", "Gnome-terminal", "Terminal"},
                                           {"kitty", "kitty", "kitty"},
                                           {"test", "Tester", "Tester"},
                                           {"lonely", "", "lonely"}}) {
        EXPECT_EQ(applicationNameForWmClass(c.instance, c.className), c.name) << c.className;
    }
}

}  // namespace
}  // namespace bexil
