// The LAN and relay token checks: what costs a backend call and how many.
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "daemon/core/TokenChecks.hpp"
#include "support/DaemonHarness.hpp"

namespace bexil {
namespace {

using namespace std::chrono_literals;
using testing::DaemonHarness;
using testing::FakeBackend;

TEST(TokenChecksTest, OnlyATokenOfTheFormOfAJwtIsReadAndItsSessionNamed) {
    auto session = newUuidText();
    auto read = readAccessToken(FakeBackend::jwtShaped(session));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sessionId, session);
    auto jwt = FakeBackend::jwtShaped(session);
    for (std::string bad : {std::string(""), std::string("garbage"), std::string("a.b.c"), jwt + ".x",
                            jwt.substr(0, jwt.rfind('.')), "!" + jwt, std::string(20000, 'a')}) {
        EXPECT_FALSE(readAccessToken(bad)) << bad.substr(0, 40);
    }
}

class TokenBudgetTest : public ::testing::Test {
protected:
    TokenBudgetTest() { h.daemon->presence().setOwnerUserId(owner); }

    // Starts a check of every token at once; the verdicts land in `accepted`
    // and `finished` as they come.
    void checkAll(const std::vector<std::string>& tokens) {
        for (const auto& token : tokens) {
            boost::asio::co_spawn(h.runtime.mainExecutor(), h.daemon->connections().validateClientToken(token),
                                  [this](std::exception_ptr, bool ok) {
                                      ++finished;
                                      if (ok) ++accepted;
                                  });
        }
        h.pump();
    }

    DaemonHarness h;
    Uuid owner = randomUuid();
    std::size_t finished = 0;
    std::size_t accepted = 0;
};

TEST_F(TokenBudgetTest, AThousandGarbageTokensCostAtMostTheBudgetInBackendCalls) {
    const TokenCheckLimits budget;
    // Not a JWT: refused without a call.
    checkAll(std::vector<std::string>(1000, "garbage-token"));
    EXPECT_EQ(finished, 1000u);
    EXPECT_EQ(h.doubles.backend->tokenChecks(), 0u);

    // The same well-formed bad token again and again: one call.
    finished = 0;
    auto repeated = FakeBackend::jwtShaped(newUuidText());
    checkAll({repeated});
    checkAll(std::vector<std::string>(999, repeated));
    EXPECT_EQ(finished, 1000u);
    EXPECT_EQ(h.doubles.backend->tokenChecks(), 1u);

    // A thousand different ones: a second's budget now, and a second's more
    // each second, whatever waits; the rest are turned away.
    finished = 0;
    std::vector<std::string> distinct;
    for (int i = 0; i < 1000; ++i) distinct.push_back(FakeBackend::jwtShaped(newUuidText()));
    checkAll(distinct);
    EXPECT_LE(h.doubles.backend->tokenChecks(), 1 + budget.perSecond);
    for (int second = 1; finished < 1000u; ++second) {
        ASSERT_LE(second, 60);
        h.clock.advance(1s);
        h.pump();
        EXPECT_LE(h.doubles.backend->tokenChecks(), 1 + budget.perSecond * (second + 1));
    }
    EXPECT_LE(h.doubles.backend->tokenChecks(), 1 + budget.perSecond + budget.maxWaiting);
    EXPECT_EQ(accepted, 0u);

    // The owner's own token is still taken, in the next second's budget.
    h.clock.advance(1s);
    h.pump();
    finished = 0;
    checkAll({h.doubles.backend->issueToken(owner, newUuidText())});
    EXPECT_EQ(finished, 1u);
    EXPECT_EQ(accepted, 1u);
}

}  // namespace
}  // namespace bexil
