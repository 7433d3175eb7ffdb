#include "daemon/orchestration/UltraContextSync.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/orchestration/ContextSyncFixture.hpp"

namespace bexil::orchestration {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bexil::testing::runUntil;

class UltraContextSyncTest : public testing::ContextSyncFixture {
protected:
    void SetUp() override {
        ContextSyncFixture::SetUp();
        sync = UltraContextSync::create(io.get_executor(), clock, *proxy);
    }
    void TearDown() override { sync->stop(); }

    void pending(const std::string& id, std::optional<std::string> workspaceId = std::string("ws-1")) {
        run(sync->registerPending(id, {"codex", std::string("/code/app"), workspaceId}));
    }
    void advance(std::chrono::milliseconds d) { clock.advance(d, &io); }
    // Lets the delayed flush that is due run to its end.
    void settle(std::size_t expectedMessages) {
        EXPECT_TRUE(runUntil(io, [&] { return messages().size() >= expectedMessages; })) << expectedMessages;
    }

    std::shared_ptr<UltraContextSync> sync;
};

TEST_F(UltraContextSyncTest, OutputIsDebouncedIntoOneMessageThreeSecondsAfterTheLastChunk) {
    signedIn();
    pending("S1");
    run(sync->recordOutput("S1", " \n\t"));
    EXPECT_TRUE(proxyBodies().empty()) << "blank output creates no context";

    run(sync->recordOutput("S1", "one "));
    advance(1s);
    run(sync->recordOutput("S1", "two "));
    advance(2s);
    run(sync->recordOutput("S1", "three"));
    advance(2900ms);
    EXPECT_TRUE(messages().empty());
    advance(100ms);
    settle(1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"assistant:one two three"}));
    auto creates = proxyBodies("create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(
        creates[0],
        (boost::json::object{
            {"action", "create"}, {"project_path", "/code/app"}, {"engine_type", "codex"}, {"workspace_id", "ws-1"}}));
    auto request = requestsTo("/functions/v1/ultracontext-proxy").front();
    EXPECT_EQ(request.headers["content-type"], "application/json");
    EXPECT_EQ(request.headers["apikey"], backend.anonKey());
    EXPECT_EQ(request.headers["authorization"], "Bearer " + client->savedSession()->accessToken);
}

TEST_F(UltraContextSyncTest, AStopDropsWhatIsBufferedAndAResumeSyncsAgain) {
    signedIn();
    pending("S1");
    run(sync->recordOutput("S1", "buffered output"));
    sync->stop();
    advance(5s);
    run(sync->recordUserMessage("S1", "a prompt while stopped"));
    EXPECT_TRUE(messages().empty());

    sync->resume();
    pending("S2");
    run(sync->recordUserMessage("S2", "a prompt after the start"));
    EXPECT_EQ(messages(), (std::vector<std::string>{"user:a prompt after the start"}));
}

TEST_F(UltraContextSyncTest, AFullBufferIsSentAtOnceCutToEightThousandCharacters) {
    signedIn();
    pending("S1", std::nullopt);
    run(sync->recordOutput("S1", std::string(15999, 'a')));
    EXPECT_TRUE(messages().empty());
    run(sync->recordOutput("S1", "b"));
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "assistant:" + std::string(7988, 'a') + "\n[truncated]");
    EXPECT_FALSE(proxyBodies("create")[0].contains("workspace_id"));
    advance(5s);
    EXPECT_EQ(messages().size(), 1u) << "the cancelled delayed flush sends nothing";
}

TEST_F(UltraContextSyncTest, KeepsTheWholeConversationInOrderInOneContextAcrossCompletions) {
    signedIn();
    pending("S1");
    run(sync->recordUserMessage("S1", std::string(8000, 'u')));
    run(sync->recordOutput("S1", "answer"));
    run(sync->recordUserMessage("S1", std::string(8001, 'v')));
    run(sync->recordOutput("S1", "more"));
    run(sync->recordCompletion("S1", std::string(4001, 'c')));
    // The next turn goes on in the same context.
    run(sync->recordUserMessage("S1", "the next turn"));
    run(sync->recordOutput("S1", "its answer"));
    run(sync->recordCompletion("S1", "second done"));
    advance(10s);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "user:" + std::string(8000, 'u'),
                              "assistant:answer",
                              "user:" + std::string(7988, 'v') + "\n[truncated]",
                              "assistant:more",
                              "assistant:[completed] " + std::string(3988, 'c') + "\n[truncated]",
                              "user:the next turn",
                              "assistant:its answer",
                              "assistant:[completed] second done",
                          }));
    auto contexts = proxyBodies("create");
    EXPECT_EQ(contexts.size(), 1u);
    std::set<std::string> appendedTo;
    for (auto& b : proxyBodies("message")) appendedTo.insert(std::string(b.at("id").as_string()));
    EXPECT_EQ(appendedTo.size(), 1u);

    pending("S2");
    run(sync->recordUserMessage("S2", "hello"));
    run(sync->recordCompletion("S2", ""));
    EXPECT_EQ(messages().back(), "assistant:[completed] ");
}

TEST_F(UltraContextSyncTest, CallsDuringASlowCreateWaitForItAndLoseNothing) {
    signedIn();
    pending("S1");
    backend.injectFault({.pathPrefix = "/functions/v1/ultracontext-proxy", .delay = 300ms, .remaining = 1});
    int done = 0;
    auto spawn = [&](asio::awaitable<void> work) {
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr) { ++done; });
    };
    spawn(sync->recordUserMessage("S1", "first prompt"));
    spawn(sync->recordOutput("S1", "output while creating"));
    spawn(sync->recordUserMessage("S1", "second prompt"));
    ASSERT_TRUE(runUntil(io, [&] { return done == 3; }));
    advance(3s);
    settle(3);
    EXPECT_EQ(proxyBodies("create").size(), 1u);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"user:first prompt", "user:second prompt", "assistant:output while creating"}));
}

TEST_F(UltraContextSyncTest, AFailedCreateLeavesTheSessionUnsyncedForGood) {
    signedIn();
    pending("S1");
    backend.injectFault({.pathPrefix = "/functions/v1/ultracontext-proxy", .status = 500, .remaining = 1});
    run(sync->recordUserMessage("S1", "lost"));
    run(sync->recordOutput("S1", "lost too"));
    advance(5s);
    run(sync->recordUserMessage("S1", "still lost"));
    EXPECT_EQ(requestsTo("/functions/v1/ultracontext-proxy").size(), 1u);
}

TEST_F(UltraContextSyncTest, AMessageAnsweredWithAnErrorCountsAsSentAndLaterOnesGoOn) {
    signedIn();
    pending("S1");
    run(sync->recordUserMessage("S1", "creates the context"));
    backend.injectFault({.pathPrefix = "/functions/v1/ultracontext-proxy", .status = 500, .remaining = 1});
    run(sync->recordUserMessage("S1", "refused"));
    run(sync->recordUserMessage("S1", "accepted"));
    EXPECT_EQ(messages().size(), 3u);
}

TEST_F(UltraContextSyncTest, SendsNothingWhileSignedOut) {
    pending("S1");
    run(sync->recordUserMessage("S1", "nobody is signed in"));
    run(sync->recordOutput("S1", "output"));
    advance(5s);
    EXPECT_TRUE(requestsTo("/functions/v1/ultracontext-proxy").empty());
}

TEST_F(UltraContextSyncTest, CredentialsNeverLeaveTheMachine) {
    signedIn();
    pending("S1");
    run(sync->recordUserMessage("S1", "use sk-ant-abcdefghijklmnopqrstuvwxyz0123 please"));
    run(sync->recordOutput("S1", "key AKIAABCDEFGHIJKLMNOP found"));
    run(sync->flush("S1"));
    EXPECT_EQ(messages(), (std::vector<std::string>{"user:use [REDACTED] please", "assistant:key [REDACTED] found"}));
}

TEST_F(UltraContextSyncTest, StatusIsConstantAndTheProxyURLHasOneSlash) {
    EXPECT_EQ(UltraContextSync::statusPayload(), (WSPacket::Payload{{"installed", "true"}, {"status", "active"}}));
    EXPECT_EQ(ContextStoreProxy::ultraContextProxyURL("https://p.example.co/"),
              "https://p.example.co/functions/v1/ultracontext-proxy");
    EXPECT_EQ(ContextStoreProxy::ultraContextProxyURL("https://p.example.co"),
              "https://p.example.co/functions/v1/ultracontext-proxy");
}

}  // namespace
}  // namespace bexil::orchestration
