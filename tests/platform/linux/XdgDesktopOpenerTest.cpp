/*
 * Drives XdgDesktopOpener against temporary folders that take the place of the application
 * directories, with a callback that records each argv where a real run would start a process. The
 * first test covers entry lookup, launching and URL opening in one go, the second the splitting of
 * an Exec line.
 */
#include "platform/linux/XdgDesktopOpener.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempFolder.hpp"

namespace bexil {
namespace {

TEST(XdgDesktopOpenerTest, FindsTheEntryOfAnIdentifierAndStartsItsExecLineWithoutAShell) {
    testing::TempFolder home, system;
    std::ofstream(system.path() / "chromium.desktop")
        << "[Desktop Entry]\nName=Chromium\nExec=/usr/bin/chromium \"--flag=a b\" %U\n[Desktop Action x]\nExec=no\n";
    std::vector<std::vector<std::string>> spawned;
    // The first folder stays empty, so the entry has to be found in the second one.
    XdgDesktopOpener opener({home.path(), system.path()},
                            [&](std::vector<std::string> argv) { spawned.push_back(std::move(argv)); });
    EXPECT_FALSE(opener.applicationLocation("com.apple.Safari"));
    auto chrome = opener.applicationLocation("com.google.Chrome");
    ASSERT_TRUE(chrome);
    opener.openApplication(*chrome);
    opener.openUrl("https://example.com/;rm -rf");
    ASSERT_EQ(spawned.size(), 2u);
    // The field code is gone, the quotes kept the blank inside one argument, and the Exec of the
    // later action group was not taken.
    EXPECT_EQ(spawned[0], (std::vector<std::string>{"/usr/bin/chromium", "--flag=a b"}));
    EXPECT_EQ(spawned[1], (std::vector<std::string>{"xdg-open", "https://example.com/;rm -rf"}));
}

TEST(XdgDesktopOpenerTest, ExecLinesLoseTheirFieldCodesAndKeepQuotedText) {
    struct Case {
        std::string exec;
        std::vector<std::string> argv;
    };
    // A doubled percent sign becomes a single one, while %u and %F vanish without leaving an empty
    // argument. An unclosed quote voids the whole line, so not even the word before it survives.
    for (const auto& c :
         std::vector<Case>{{"xterm", {"xterm"}},
                           {"firefox-esr %u", {"firefox-esr"}},
                           {"app --rate=100%% %F  -x", {"app", "--rate=100%", "-x"}},
                           {"\"/opt/My App/run\" \"say \\\"hi\\\"\"", {"/opt/My App/run", "say \"hi\""}},
                           {"broken \"quote", {}}}) {
        EXPECT_EQ(XdgDesktopOpener::execArguments(c.exec), c.argv) << c.exec;
    }
}

}  // namespace
}  // namespace bexil
