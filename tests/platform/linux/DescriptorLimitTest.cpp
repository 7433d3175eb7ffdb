/*
 * Checks that raiseDescriptorLimit lifts the soft limit on open descriptors to the hard one,
 * returns that value and gives the same answer when repeated.
 */
#include "platform/DescriptorLimit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "support/InChild.hpp"

namespace bexil {
namespace {

// In a child, so the test process keeps its own limit.
TEST(DescriptorLimitTest, TheSoftLimitRisesToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    EXPECT_EQ(testing::statusInChild([&] {
                  // Only the soft value drops to 64. The hard one is passed unchanged, since a
                  // process without privileges cannot raise it again once lowered.
                  rlimit lowered{64, limit.rlim_max};
                  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return false;
                  auto raised = raiseDescriptorLimit();
                  rlimit now{};
                  ::getrlimit(RLIMIT_NOFILE, &now);
                  bool ok = raised && *raised == limit.rlim_max && now.rlim_cur == limit.rlim_max &&
                            now.rlim_max == limit.rlim_max;
                  // A second call changes nothing.
                  return ok && raiseDescriptorLimit() == raised;
              }),
              0);
}

}  // namespace
}  // namespace bexil
