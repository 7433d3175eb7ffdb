/*
 * Checks that after the call the soft core-file limit is zero and the process not dumpable, inside
 * a child so that the test runner keeps its own settings.
 */
#include "platform/ThisProcess.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "support/InChild.hpp"

namespace bexil {
namespace {

TEST(ThisProcessTest, KeepingMemoryPrivateTurnsCoreFilesAndDumpingOff) {
    EXPECT_EQ(testing::statusInChild([] {
                  bool kept = keepMemoryPrivate();
                  struct rlimit core {};
                  ::getrlimit(RLIMIT_CORE, &core);
                  return kept && core.rlim_cur == 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
              }),
              0);
}

}  // namespace
}  // namespace bexil
