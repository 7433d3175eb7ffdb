/*
 * Tests how permission answers become a payload, first with a scripted probe and then with the
 * real user probe in an altered environment. The second test points PATH, DISPLAY and a home
 * folder at things it controls, then adds and removes one browser trace at a time and asks the
 * same probe again.
 */
#include "app/PermissionReading.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/SilentTcpListener.hpp"
#include "support/TempFolder.hpp"
#include "support/XvfbDisplay.hpp"

namespace bexil {
namespace {

// Each answer goes through the comma operator: the letter is appended first, then the value after
// the comma is returned. Automation logs "b", which keeps it apart from the "a" of accessibility.
struct OrderedProbe final : PermissionProbe {
    std::string order;
    bool screenRecording() override { return order += "s", true; }
    bool accessibility() override { return order += "a", false; }
    bool automation() override { return order += "b", false; }
    bool fullDiskAccess() override { return order += "f", true; }
};

TEST(PermissionReading, ReadsTheFourProbesInOrderIntoThePayload) {
    auto probe = std::make_shared<OrderedProbe>();
    auto reading = permissionReader(probe)();
    EXPECT_EQ(probe->order, "sabf");
    auto payload = reading.payload();
    EXPECT_EQ(payload.at("screen_recording"), "true");
    EXPECT_EQ(payload.at("accessibility"), "false");
    EXPECT_EQ(payload.at("automation"), "false");
    EXPECT_EQ(payload.at("full_disk_access"), "true");
    EXPECT_EQ(payload.size(), 4u);
}

// Sets an environment variable for the scope, then puts back what was there.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once setenv runs. An unset variable leaves old_ empty, which is different from one
        // set to an empty text.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, at a moment of its own.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the scope; the callers pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PermissionReading, GoogleChromeAndChromiumBothCountAsABrowserToDrive) {
    std::string whyNot;
    auto display = testing::XvfbDisplay::start(whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    testing::TempFolder root;
    auto home = root.path() / "home";
    auto bin = root.path() / "bin";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
    // PATH holds nothing but this folder, so browsers installed on the machine cannot change the
    // result.
    ScopedVariable path("PATH", bin.string());
    ScopedVariable onDisplay("DISPLAY", display->name());
    auto probe = userPermissionProbe(home);
    EXPECT_FALSE(probe->automation()) << "no browser installed, none running";

    // Installed (Google Chrome is not on this machine: a stand-in on PATH
    // under its name), either one can be started on the display.
    for (auto name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
        auto executable = bin / name;
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it gets its execute permission.
        std::ofstream(executable) << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
        EXPECT_TRUE(probe->automation()) << name;
        std::filesystem::remove(executable);
        // The same probe has to notice the removal, so an answer kept from an earlier call would
        // fail here.
        EXPECT_FALSE(probe->automation()) << name;
    }

    // Without a display to start one on, the user's own browser counts
    // while its DevTools channel answers, whichever of the two it is.
    ScopedVariable noDisplay("DISPLAY", "");
    testing::SilentTcpListener channel;
    for (auto folder : {"google-chrome", "chromium"}) {
        auto portFile = home / ".config" / folder / "DevToolsActivePort";
        std::filesystem::create_directories(portFile.parent_path());
        // The first line of the file is the port. Once the file is gone the probe must say no,
        // although the listener is still open.
        std::ofstream(portFile) << channel.port() << "\n/devtools/browser/abc\n";
        EXPECT_TRUE(probe->automation()) << folder;
        std::filesystem::remove(portFile);
        EXPECT_FALSE(probe->automation()) << folder;
    }
}

}  // namespace
}  // namespace bexil
