/*
 * Drives PairingQRModel with a clock and ticks moved by hand and a scripted backend whose
 * callbacks queue up until a test answers them. appear(), refresh() or a newly arrived machine id
 * asks for a pairing; ticks then query its token, and zero rows before the expiry count as the
 * phone's claim. The record of calls is shared between test and backend, so it outlives a model
 * destroyed with answers still open.
 */
#include "app/desktop/PairingQRModel.hpp"

#include <gtest/gtest.h>

#include "app/desktop/ScriptedPairingBackend.hpp"

namespace bexil::desktop {
namespace {

using namespace std::chrono_literals;

const Uuid kMachine = *parseUuid("3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");

struct PairingFixture : ::testing::Test {
    std::shared_ptr<testing::ScriptedPairingBackend::Calls> calls =
        std::make_shared<testing::ScriptedPairingBackend::Calls>();
    Timestamp now = Timestamp(std::chrono::seconds(1'800'000'000));
    int paired = 0;

    // The clock lambda reads the fixture's now on each call, so a test can move time on after the
    // model is built. Passing nullopt makes a model without a machine.
    std::unique_ptr<PairingQRModel> make(std::optional<Uuid> machine = kMachine) {
        return std::make_unique<PairingQRModel>(
            machine, std::make_unique<testing::ScriptedPairingBackend>(calls), [this] { return now; },
            [this] { ++paired; });
    }
    // Answers the oldest open creation. The callback is taken off the queue before it runs, so a
    // request it makes in turn is queued cleanly behind it. A negative lifetime gives a pairing
    // that has already expired.
    void answerCreation(std::string token, std::chrono::seconds lifetime, std::string code = "abcd-efgh-ijkl") {
        ASSERT_FALSE(calls->creations.empty());
        auto done = std::move(calls->creations.front());
        calls->creations.pop_front();
        done(CreatedPairing{"bexil://pair?m=3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4&t=" + token, token, code,
                            now + lifetime});
    }
    // Answers the oldest open query: 1 means the row still waits, 0 that it is gone, nullopt that
    // the query failed.
    void answerQuery(std::optional<std::size_t> rows) {
        ASSERT_FALSE(calls->queries.empty());
        auto done = std::move(calls->queries.front());
        calls->queries.pop_front();
        done(rows);
    }
};

TEST_F(PairingFixture, ShowsTheCreatedPairingAndPollsOnEveryThirdTick) {
    auto model = make();
    model->appear();
    EXPECT_TRUE(model->isGeneratingQR());
    answerCreation("tok1", 300s);
    EXPECT_FALSE(model->isGeneratingQR());
    EXPECT_FALSE(model->qrImage().isNull());
    EXPECT_EQ(model->displayedCode(), "ABCD-EFGH-IJKL");
    EXPECT_FALSE(model->showsRefresh());

    // Ticks 1 and 2 ask nothing; tick 3 sends the first query.
    model->tick();
    model->tick();
    EXPECT_TRUE(calls->queries.empty());
    model->tick();
    ASSERT_EQ(calls->queries.size(), 1u);
    EXPECT_EQ(calls->queriedTokens.back(), "tok1");
    // Still in flight on tick 6: no second query.
    model->tick();
    model->tick();
    model->tick();
    EXPECT_EQ(calls->queries.size(), 1u);
    answerQuery(1);
    EXPECT_FALSE(model->isPaired());
    EXPECT_FALSE(model->isCheckingPair());
    // These are ticks 7 to 9. With the first query answered, the second goes out on tick 9.
    for (int i = 0; i < 3; ++i) model->tick();
    answerQuery(0);
    EXPECT_TRUE(model->isPaired());
    model->successDelayElapsed();
    // A repeated call must not report the pairing twice.
    model->successDelayElapsed();
    EXPECT_EQ(paired, 1);
}

TEST_F(PairingFixture, AFailedOrLateQueryIsNoClaim) {
    auto model = make();
    model->appear();
    answerCreation("tok1", 10s);
    for (int i = 0; i < 3; ++i) model->tick();
    answerQuery(std::nullopt);
    EXPECT_FALSE(model->isPaired());

    // The pairing expires; the backend then hides its row too.
    now += 20s;
    // A query still goes out on tick 6, after the expiry, and its zero rows must not pass for a
    // claim.
    for (int i = 0; i < 3; ++i) model->tick();
    EXPECT_TRUE(model->showsRefresh());
    answerQuery(0);
    EXPECT_FALSE(model->isPaired());
    model->successDelayElapsed();
    EXPECT_EQ(paired, 0);
}

TEST_F(PairingFixture, RefreshCreatesOnePairingAtATimeAndPollsItsToken) {
    auto model = make();
    model->appear();
    answerCreation("tok1", -5s);
    // Already expired at creation: the refresh button shows with the code.
    EXPECT_TRUE(model->showsRefresh());
    // The second refresh falls while the first is still open and is ignored, so the count is 2:
    // one creation from appear() and one from here.
    model->refresh();
    model->refresh();
    EXPECT_EQ(calls->creationCount, 2);
    answerCreation("tok2", 300s);
    EXPECT_FALSE(model->showsRefresh());
    for (int i = 0; i < 3; ++i) model->tick();
    EXPECT_EQ(calls->queriedTokens.back(), "tok2");
}

TEST_F(PairingFixture, AFailedCreationKeepsWhatWasShown) {
    auto model = make();
    model->appear();
    // Eleven characters do not fill three groups of four, so the code is shown as it came.
    answerCreation("tok1", 300s, "abcdefghijk");
    EXPECT_EQ(model->displayedCode(), "abcdefghijk");
    model->refresh();
    calls->creations.front()(std::nullopt);
    EXPECT_EQ(model->qrPayloadURL(), "bexil://pair?m=3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4&t=tok1");
    EXPECT_FALSE(model->isGeneratingQR());
}

TEST_F(PairingFixture, WaitsForAMachineIdAndPairsItWhenItArrives) {
    auto model = make(std::nullopt);
    model->appear();
    // Six ticks pass two polling points, and without a machine neither a creation nor a query may
    // go out.
    for (int i = 0; i < 6; ++i) model->tick();
    EXPECT_EQ(calls->creationCount, 0);
    EXPECT_TRUE(calls->queries.empty());
    model->machineIdArrived(kMachine);
    EXPECT_EQ(calls->creationCount, 1);
    answerCreation("tok1", 300s);
    EXPECT_TRUE(model->qrPayloadURL());
}

TEST_F(PairingFixture, AnswersAfterTheModelIsGoneAreDropped) {
    auto model = make();
    model->appear();
    model.reset();
    // The record still holds the callback made for the destroyed model, which must notice that and
    // do nothing. The test passes by getting past this call.
    answerCreation("tok1", 300s);
    SUCCEED();
}

}  // namespace
}  // namespace bexil::desktop
