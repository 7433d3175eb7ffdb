#include "platform/DescriptorLimit.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace bexil {
namespace {

// In a child, so the test process keeps its own limit.
TEST(DescriptorLimitTest, TheSoftLimitRisesToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit lowered{64, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
        auto raised = raiseDescriptorLimit();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        bool ok =
            raised && *raised == limit.rlim_max && now.rlim_cur == limit.rlim_max && now.rlim_max == limit.rlim_max;
        // A second call changes nothing.
        ok = ok && raiseDescriptorLimit() == raised;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace bexil
