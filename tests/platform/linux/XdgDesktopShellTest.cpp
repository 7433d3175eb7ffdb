/*
 * Runs XdgDesktopShell against real shell scripts in a temporary folder. The started programs are
 * separate processes, so the tests learn what happened from files the scripts write and poll for
 * them with a time limit. Paths and arguments carry quotes and command substitutions that would
 * leave a file called pwned behind if a shell ever evaluated them.
 */
#include "platform/linux/XdgDesktopShell.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/SimpleSpawn.hpp"
#include "support/ProcessTable.hpp"
#include "support/TempFolder.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;

// The children of this process that ended and were never reaped.
int zombieChildren() {
    int count = 0;
    // An ended child stays in the table in state Z until its parent waits for it. The count covers
    // the whole test process, not just the children of one test.
    for (const auto& process : testing::processTable())
        if (process.parent == ::getpid() && process.state == "Z") ++count;
    return count;
}

bool waitFor(const fs::path& path) {
    // True means only that the file exists; its content may still be on the way.
    return testing::eventually([&] { return fs::exists(path); }, bexil::testing::scaled(std::chrono::seconds(5)),
                               std::chrono::milliseconds(10));
}

void writeScript(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

TEST(XdgDesktopShell, RelaunchesWithItsArgumentsOnlyAfterTheOldProcessEndsWithoutReadingThem) {
    testing::TempFolder folder;
    auto bundle = folder / "My \"Bexil\" $(touch pwned) 'x'.app";
    fs::create_directories(bundle);
    auto program = bundle / "bexil";
    // The arguments are written before the marker file is touched, so once started exists the
    // arguments file is complete.
    writeScript(program,
                "printf '%s|' \"$@\" > \"$(dirname \"$0\")/../arguments\"; touch \"$(dirname \"$0\")/../started\"\n");
    int old = spawnArgv({"/bin/sleep", "0.4"});
    // The old process is a child of this test, and its pid stays taken after it ends until someone
    // waits for it. Without this thread it would go on looking alive.
    std::thread reaper([old] { waitForExit(old); });
    auto started = std::chrono::steady_clock::now();
    XdgDesktopShell shell;
    ASSERT_TRUE(shell.relaunchAfterExit(old, program, {"--lan-port", "9000", "--lan-address", "$(touch pwned) 'y'"}));
    EXPECT_TRUE(waitFor(folder / "started"));
    std::ifstream given(folder / "arguments");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(given), {}),
              "--lan-port|9000|--lan-address|$(touch pwned) 'y'|");
    // The sleep of 400 ms began shortly before the time was taken, so the bound leaves 50 ms of
    // slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(350));
    reaper.join();
    // A substitution that ran could have left its file in either folder, depending on the working
    // directory of the process.
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(XdgDesktopShell, OpensAddressesThroughXdgOpenAsOneArgument) {
    testing::TempFolder folder;
    auto fake = folder / "xdg-open";
    // The argument count comes first, so a leading 1 shows that the address arrived unsplit.
    writeScript(fake, "printf '%s|%s' \"$#\" \"$1\" > \"" + (folder / "opened").string() + "\"\n");
    XdgDesktopShell shell(fake);
    // As an argument this text would be an option to the opener, not an address, so it is refused.
    EXPECT_FALSE(shell.openURL("--help"));
    ASSERT_TRUE(shell.openURL("https://bexil.dev/terms?a=1&b=$(x)"));
    ASSERT_TRUE(waitFor(folder / "opened"));
    std::string text;
    // The redirection creates the file before printf fills it, so the text is read again until it
    // is complete.
    testing::eventually([&] {
        std::ifstream in(folder / "opened");
        text.assign(std::istreambuf_iterator<char>(in), {});
        return text == "1|https://bexil.dev/terms?a=1&b=$(x)";
    });
    EXPECT_EQ(text, "1|https://bexil.dev/terms?a=1&b=$(x)");
    // The opener has ended, and nothing of it is left in the process table.
    testing::eventually([] { return zombieChildren() == 0; }, bexil::testing::scaled(std::chrono::seconds(2)),
                        std::chrono::milliseconds(20));
    EXPECT_EQ(zombieChildren(), 0);
}

}  // namespace
}  // namespace bexil
