#include "daemon/sessions/ShellEnvironment.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil::terminal {
namespace {

namespace fs = std::filesystem;
using bexil::testing::TempFolder;

TEST(ShellEnvironmentTest, PathListsExistingToolFoldersThenTheDaemonsPath) {
    TempFolder home;
    const std::string h = home.path().string();
    for (const char* folder :
         {".cargo/bin", "go/bin", ".nvm/versions/node/v20/bin", ".nvm/versions/node/v18", ".asdf/shims/x/bin"})
        fs::create_directories(home / folder);

    HostEnvironment host;
    host.homeDirectory = h;
    host.variables = {{"PATH", "/usr/bin:/bin"}, {"HOME", h}, {"OTHER", "kept"}};
    EnvironmentMap env = shellEnvironment(host);

    std::string expected;
    if (fs::is_directory("/usr/local/bin")) expected += "/usr/local/bin:";
    expected += h + "/.cargo/bin:" + h + "/go/bin:" + h + "/.nvm/versions/node/v20/bin:" + h +
                "/.asdf/shims/x/bin:/usr/bin:/bin";
    EXPECT_EQ(env["PATH"], expected);
    EXPECT_EQ(env["HOME"], h);
    EXPECT_EQ(env["OTHER"], "kept");
    EXPECT_EQ(env.size(), 3u);
}

TEST(ShellEnvironmentTest, HomeLosesTheContainerSuffixAndFallsBackToTheVariable) {
    HostEnvironment host;
    host.homeDirectory = "/Users/me/Library/Containers/com.bexil.macos/Data";
    EXPECT_EQ(shellHomeDirectory(host), "/Users/me");

    host.homeDirectory = "/Library/Containers/com.bexil.macos/Data";
    host.variables = {{"HOME", "/home/me"}};
    EXPECT_EQ(shellHomeDirectory(host), "/home/me");

    host.variables.clear();
    EXPECT_EQ(shellSearchPath(host, "/nonexistent-home"),
              fs::is_directory("/usr/local/bin") ? "/usr/local/bin:/usr/bin:/bin" : "/usr/bin:/bin");
}

}  // namespace
}  // namespace bexil::terminal
