#include "support/OrdinaryUser.hpp"

#include <pwd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether any process runs (or waits to be reaped) as `uid`.
bool anyProcessOf(uid_t uid) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Uid:", 0) == 0) {
                if (std::stoul(line.substr(4)) == uid) return true;
                break;
            }
    }
    return false;
}

// The test machine keeps no account of a test's, even when a program of
// the test still runs as it at the end.
TEST(OrdinaryUserTest, TheAccountGoesWithEverythingThatRunsAsIt) {
    std::string name;
    uid_t uid = 0;
    {
        testing::OrdinaryUser user("bexilgone");
        if (!user.ready()) GTEST_SKIP() << "needs root to make a throwaway account";
        name = user.name();
        uid = user.uid();
        ASSERT_EQ(std::system((user.shellPrefix() + "/usr/bin/sleep 600 >/dev/null 2>&1 &").c_str()), 0);
        ASSERT_TRUE(testing::eventually([&] { return anyProcessOf(uid); }, bexil::testing::scaled(5s), 20ms));
    }
    EXPECT_EQ(::getpwnam(name.c_str()), nullptr) << name;
    EXPECT_TRUE(testing::eventually([&] { return !anyProcessOf(uid); }, bexil::testing::scaled(5s), 20ms));
}

}  // namespace
}  // namespace bexil
