#include "daemon/orchestration/ClaudeTranscriptWatcher.hpp"

#include <filesystem>
#include <fstream>

#include "daemon/orchestration/ContextSyncFixture.hpp"
#include "daemon/orchestration/TranscriptLine.hpp"

namespace bexil::orchestration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bexil::testing::runUntil;

std::string userLine(const std::string& session, const std::string& text, const std::string& cwd = "/code/app") {
    boost::json::object line{{"type", "user"},
                             {"sessionId", session},
                             {"cwd", cwd},
                             {"message", boost::json::object{{"role", "user"}, {"content", text}}}};
    return boost::json::serialize(line) + "\n";
}
std::string assistantLine(const std::string& session, const std::string& contentJson) {
    return R"({"type":"assistant","sessionId":")" + session + R"(","message":{"role":"assistant","content":)" +
           contentJson + "}}\n";
}

void append(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

class ClaudeTranscriptWatcherTest : public testing::ContextSyncFixture {
protected:
    void SetUp() override {
        ContextSyncFixture::SetUp();
        signedIn();
        projects = temp / "home/.claude/projects";
        fs::create_directories(projects);
    }
    void TearDown() override {
        if (watcher) watcher->stop();
        clock.advance(10s, &io);
    }
    void start() {
        watcher = ClaudeTranscriptWatcher::create(io.get_executor(), clock, *proxy, (temp / "home").string());
        run(watcher->start());
    }
    // What one tick of the poll timer runs, waited for.
    void tick() { run(watcher->poll()); }

    fs::path projects;
    std::shared_ptr<ClaudeTranscriptWatcher> watcher;
};

TEST_F(ClaudeTranscriptWatcherTest, SendsOnlyWhatIsWrittenAfterTheStart) {
    auto old = projects / "proj-a/old.jsonl";
    append(old, userLine("A", "written before the start"));
    start();
    EXPECT_EQ(watcher->claudeDir(), projects.string());
    tick();
    EXPECT_TRUE(proxyBodies().empty());

    append(old, userLine("A", "written after the start"));
    append(projects / "proj-b/new.jsonl", userLine("B", "a transcript first seen now", "/code/b"));
    // The poll timer's next tick reads them.
    clock.advance(5s, &io);
    ASSERT_TRUE(runUntil(io, [&] { return messages().size() == 2; }));
    auto creates = proxyBodies("create");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].at("engine_type"), "claude");
    EXPECT_FALSE(creates[0].contains("workspace_id"));
    auto sent = messages();
    std::set<std::string> got(sent.begin(), sent.end());
    EXPECT_EQ(got, (std::set<std::string>{"user:written after the start", "user:a transcript first seen now"}));
}

TEST_F(ClaudeTranscriptWatcherTest, AStopEndsThePollingUntilTheNextStart) {
    start();
    auto file = projects / "p/s.jsonl";
    append(file, userLine("A", "before the stop"));
    tick();
    watcher->stop();
    append(file, userLine("A", "while stopped"));
    clock.advance(30s, &io);
    tick();
    EXPECT_EQ(messages(), (std::vector<std::string>{"user:before the stop"}));

    // A new start takes what is there as read, as at the daemon's first start.
    run(watcher->start());
    append(file, userLine("A", "after the restart"));
    clock.advance(5s, &io);
    ASSERT_TRUE(runUntil(io, [&] { return messages().size() == 2; }));
    EXPECT_EQ(messages()[1], "user:after the restart");
}

TEST_F(ClaudeTranscriptWatcherTest, HoldsBackAHalfWrittenLineUntilItsLineFeed) {
    start();
    auto file = projects / "p/s.jsonl";
    auto line = userLine("A", "complete me later");
    append(file, line.substr(0, 30));
    tick();
    EXPECT_TRUE(proxyBodies().empty());
    append(file, line.substr(30));
    tick();
    EXPECT_EQ(messages(), (std::vector<std::string>{"user:complete me later"}));
    tick();
    EXPECT_EQ(messages().size(), 1u) << "nothing is read twice";
}

TEST_F(ClaudeTranscriptWatcherTest, SkipsSubagentsOldFilesAndManagedSessions) {
    start();
    append(projects / "p/subagents/agent.jsonl", userLine("SUB", "from a subagent"));
    auto stale = projects / "p/stale.jsonl";
    append(stale, userLine("OLD", "from an old file"));
    fs::last_write_time(stale, fs::file_time_type::clock::now() - 25h);
    watcher->addManagedSession("MANAGED");
    append(projects / "p/managed.jsonl", userLine("MANAGED", "the daemon's own session"));
    tick();
    EXPECT_TRUE(proxyBodies().empty());

    // Touched again, the old file is read from where it was left: its start.
    fs::last_write_time(stale, fs::file_time_type::clock::now());
    tick();
    EXPECT_EQ(messages(), (std::vector<std::string>{"user:from an old file"}));
}

TEST_F(ClaudeTranscriptWatcherTest, AssistantLinesNeedAContextAndEnoughText) {
    start();
    auto file = projects / "p/s.jsonl";
    append(file, assistantLine("A", R"("before any user line")"));
    append(file, userLine("A", " abcde "));
    append(file, userLine("A", "  abcdef  "));
    append(file, assistantLine("A", R"([{"type":"tool_use","name":"Read"}])"));
    append(file, assistantLine("A", R"([{"type":"tool_use","name":"Web"}])"));
    append(file, assistantLine("A", R"([{"type":"text","text":"kept"},{"type":"image"}])"));
    append(file, assistantLine("A", R"([{"type":"tool_result"}])"));
    append(file, assistantLine("A", R"([{"type":"text","text":"line one"},{"type":"tool_use"}])"));
    append(file, R"({"type":"system","sessionId":"A","message":{"content":"a system line"}})"
                 "\n");
    append(file, R"({"sessionId":"A","message":{"content":"no role at all"}})"
                 "\n");
    append(file, R"({"type":"user","sessionId":5,"message":{"content":"bad id type"}})"
                 "\n");
    append(file, "not json\n");
    append(file, userLine("A", "token ghp_abcdefghijklmnopqrstuvwxyz0123456789 here"));
    tick();
    EXPECT_EQ(messages(), (std::vector<std::string>{"user:abcdef", "assistant:[Read]", "assistant:line one\n[tool]",
                                                    "user:token [REDACTED] here"}));
    EXPECT_EQ(proxyBodies("create").size(), 1u);
    EXPECT_EQ(proxyBodies("create")[0].at("project_path"), "/code/app");
}

TEST_F(ClaudeTranscriptWatcherTest, AFailedCreateIsTriedAgainAtTheNextUserLine) {
    start();
    auto file = projects / "p/s.jsonl";
    backend.injectFault({.pathPrefix = "/functions/v1/ultracontext-proxy", .status = 500, .remaining = 1});
    append(file, userLine("A", "first try fails"));
    tick();
    append(file, userLine("A", "second try works"));
    tick();
    EXPECT_EQ(proxyBodies("create").size(), 2u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"user:second try works"}));
}

TEST_F(ClaudeTranscriptWatcherTest, AShrunkTranscriptYieldsNothingUntilItGrowsPastItsOffset) {
    start();
    auto file = projects / "p/s.jsonl";
    append(file, userLine("A", "the first long message of the file"));
    tick();
    ASSERT_EQ(messages().size(), 1u);
    std::ofstream(file, std::ios::trunc) << userLine("A", "short one");
    tick();
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(ClaudeTranscriptWatcherTest, ReadsATranscriptManyChunksLongLineByLineInOrder) {
    start();
    auto file = projects / "p/s.jsonl";
    auto padded = [](const std::string& role, const std::string& content, std::size_t padding) {
        boost::json::object line{{"type", role},
                                 {"sessionId", "A"},
                                 {"padding", std::string(padding, 'x')},
                                 {"message", boost::json::object{{"role", role}, {"content", content}}}};
        return boost::json::serialize(line) + "\n";
    };
    // A first line longer than a read chunk, then long lines of uneven
    // lengths between short ones, so lines straddle every later chunk
    // boundary; few enough lines that each one's request stays quick.
    std::string text = padded("user", "the long line", ClaudeTranscriptWatcher::kReadChunkBytes * 3 / 2);
    std::vector<std::string> expected{"user:the long line"};
    for (int i = 0; text.size() < ClaudeTranscriptWatcher::kReadChunkBytes * 4; ++i) {
        auto reply = "answer number " + std::to_string(i);
        text += padded("assistant", reply, ClaudeTranscriptWatcher::kReadChunkBytes / 3 + 7919 * i);
        text += assistantLine("A", "\"short " + reply + "\"");
        expected.push_back("assistant:" + reply);
        expected.push_back("assistant:short " + reply);
    }
    append(file, text);
    tick();
    EXPECT_EQ(messages(), expected);
}

// Fails the first request with something that is no std::exception.
class ThrowingOnceProxy final : public ContextStoreProxy {
public:
    using ContextStoreProxy::ContextStoreProxy;
    boost::asio::awaitable<std::string> postToProxy(Body body) override {
        struct Unexpected {};
        if (!thrown_) {
            thrown_ = true;
            throw Unexpected{};
        }
        co_return co_await ContextStoreProxy::postToProxy(std::move(body));
    }

private:
    bool thrown_ = false;
};

TEST_F(ClaudeTranscriptWatcherTest, APollThatThrowsLeavesTheNextPollsRunning) {
    ThrowingOnceProxy throwing(*client, *http);
    watcher = ClaudeTranscriptWatcher::create(io.get_executor(), clock, throwing, (temp / "home").string());
    run(watcher->start());
    auto file = projects / "p/s.jsonl";
    append(file, userLine("A", "lost with the failed poll"));
    clock.advance(5s, &io);
    io.poll();
    append(file, userLine("A", "read by the next poll"));
    clock.advance(5s, &io);
    EXPECT_TRUE(runUntil(io, [&] { return messages().size() == 1; }));
    EXPECT_EQ(messages(), (std::vector<std::string>{"user:read by the next poll"}));
    watcher->stop();
    clock.advance(10s, &io);
}

TEST(TranscriptLineTest, RendersContentAndRejectsWrongTypes) {
    auto line = TranscriptLine::decode(
        R"({"type":"assistant","sessionId":"S","message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","name":"Bash"},{"type":"tool_result","text":"r"},{"type":"text"}]},"extra":1})");
    ASSERT_TRUE(line);
    EXPECT_EQ(TranscriptLine::renderContent(*line->message->content), "a\n[Bash]");
    EXPECT_FALSE(TranscriptLine::decode(R"({"type":3})"));
    EXPECT_FALSE(TranscriptLine::decode(R"({"message":"text"})"));
    auto badContent = TranscriptLine::decode(R"({"message":{"content":7}})");
    ASSERT_TRUE(badContent);
    EXPECT_EQ(TranscriptLine::renderContent(*badContent->message->content), "");
}

}  // namespace
}  // namespace bexil::orchestration
