#include "platform/ThisProcess.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(ThisProcessTest, KeepingMemoryPrivateTurnsCoreFilesAndDumpingOff) {
    // In a child, so the test program itself stays as it was.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool kept = keepMemoryPrivate();
        struct rlimit core {};
        ::getrlimit(RLIMIT_CORE, &core);
        bool off = kept && core.rlim_cur == 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
        ::_exit(off ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace bexil
