#include "daemon/core/ChildRunner.hpp"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "platform/services/PlatformServices.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::scaled;

bool groupGone(int group) { return ::kill(-group, 0) != 0; }

ProcessCommand shell(std::string script) {
    ProcessCommand command;
    command.executable = "/bin/sh";
    command.arguments = {"-c", std::move(script)};
    command.environment = {{"PATH", "/usr/bin:/bin"}};
    command.stdinMode = StdioMode::null;
    return command;
}

// Real children on a loop of their own thread.
class ChildRunnerTest : public ::testing::Test {
protected:
    ~ChildRunnerTest() override {
        runner->endAll();
        work.reset();
        io.stop();
        thread.join();
    }

    SystemClock clock;
    std::shared_ptr<ChildRunner> runner = std::make_shared<ChildRunner>(makeProcessLauncher(), clock, 300ms);
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
};

TEST_F(ChildRunnerTest, EachChildLeadsAGroupThatEndsWhenItsOwnerLetsGo) {
    // Without being asked: a group of its own is the runner's rule.
    auto command = shell("sleep 301 & sleep 302");
    command.newProcessGroup = false;
    auto child = runner->launch(command, io.get_executor(), {});
    const int group = child->pid();
    EXPECT_EQ(::getpgid(group), group);
    EXPECT_EQ(runner->running(), 1u);
    child.reset();
    EXPECT_TRUE(eventually([&] { return groupGone(group); }, scaled(5s)));
    EXPECT_EQ(runner->running(), 0u);
}

TEST_F(ChildRunnerTest, EndingAllKillsWhatIgnoresTheRequest) {
    auto stubborn = runner->launch(shell("trap '' TERM; sleep 303 & wait"), io.get_executor(), {});
    auto plain = runner->launch(shell("sleep 304"), io.get_executor(), {});
    std::vector<int> groups{stubborn->pid(), plain->pid()};
    // The handles stay with their owners: the quit ends them all the same.
    runner->endAll();
    for (int group : groups) EXPECT_TRUE(eventually([&] { return groupGone(group); }, scaled(5s))) << group;
}

TEST_F(ChildRunnerTest, AReaderThatHoldsItsReceiptsPacesAFloodingChildWithoutAWindowOfItsOwn) {
    // The reader's side, shared with the output handlers, which may run
    // until the child is gone. It makes no window: it only keeps what it
    // is handed.
    struct Reader {
        std::mutex mutex;
        std::vector<SendReceipt> held;
        bool holding = true;
        bool emptyReceipt = false;
        std::atomic<std::size_t> read{0};
    };
    struct Case {
        const char* script;  // whichever pipe the child prints to
        bool stopPacing;     // false: the reader lets its receipts go
    };
    for (auto [script, stopPacing] : {Case{"yes", false}, Case{"yes >&2", false}, Case{"yes", true}}) {
        SCOPED_TRACE(std::string(script) + (stopPacing ? ", pacing stopped" : ", receipts let go"));
        auto reader = std::make_shared<Reader>();
        auto take = [reader](std::string_view chunk, SendReceipt receipt) {
            reader->read += chunk.size();
            std::lock_guard lock(reader->mutex);
            reader->emptyReceipt |= !receipt;
            if (reader->holding) reader->held.push_back(std::move(receipt));
        };
        ProcessHandlers handlers;
        handlers.onStdout = take;
        handlers.onStderr = take;
        auto child = runner->launch(shell(script), io.get_executor(), std::move(handlers));
        // The pipe is no longer read: what came stops growing, near the
        // runner's window.
        std::size_t last = 0;
        ASSERT_TRUE(eventually(
            [&] {
                auto now = reader->read.load();
                bool still = now == last && now > 0;
                last = now;
                return still;
            },
            scaled(10s), 200ms));
        EXPECT_GE(reader->read.load(), OutputWindow::kDefaultLimit);
        EXPECT_LT(reader->read.load(), OutputWindow::kDefaultLimit + 1024 * 1024);
        const auto paused = reader->read.load();
        if (stopPacing) {
            // An owner that stops handing output on: read again, though
            // every receipt is still held.
            ChildRunner::stopPacing(*child);
        } else {
            std::lock_guard lock(reader->mutex);
            reader->holding = false;
            reader->held.clear();
        }
        EXPECT_TRUE(eventually([&] { return reader->read.load() > paused + 4 * 1024 * 1024; }, scaled(10s)));
        child.reset();
        std::lock_guard lock(reader->mutex);
        EXPECT_FALSE(reader->emptyReceipt);
    }
}

TEST_F(ChildRunnerTest, ARunKeepsItsDeadlineAndEndsTheGroup) {
    ChildRunOptions options;
    options.clock = &clock;
    options.deadline = 100ms;
    auto result = runChildAndWait(*runner, shell("echo started; sleep 305"), std::move(options));
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.output, "started\n");
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(runner->running(), 0u);
}

TEST_F(ChildRunnerTest, ARunToItsEndKeepsABoundedPartOfAFloodUnlessTold) {
    // A run is read without pacing: what it keeps is all that bounds it.
    constexpr std::size_t kFlood = 40 * 1024 * 1024;
    auto flood = shell("head -c " + std::to_string(kFlood) + " /dev/zero; echo end");
    auto kept = runChildAndWait(*runner, flood);
    EXPECT_TRUE(kept.succeeded());
    EXPECT_TRUE(kept.outputCut);
    EXPECT_EQ(kept.output.size(), ChildRunOptions::kDefaultMaxOutputBytes);

    ChildRunOptions whole;
    whole.maxOutputBytes = kFlood + 4;
    auto all = runChildAndWait(*runner, flood, std::move(whole));
    EXPECT_FALSE(all.outputCut);
    EXPECT_EQ(all.output.size(), kFlood + 4);
    EXPECT_TRUE(all.output.ends_with("end\n"));
}

}  // namespace
}  // namespace bexil
