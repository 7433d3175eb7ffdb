#include "platform/linux/PosixProcessLauncher.hpp"

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/ProcessSignals.hpp"
#include "support/ManualClock.hpp"
#include "support/fake-agents/EventLoop.hpp"
#include "support/fake-agents/FakeAgentHome.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::FakeAgentHome;
using testing::runUntil;

struct Collected {
    std::string out;
    std::string err;
    std::optional<ExitStatus> exit;
    std::size_t outAtExit = 0;
};

class PosixProcessLauncherTest : public ::testing::Test {
protected:
    ProcessCommand specFor(const FakeAgent& fake, std::vector<std::string> args = {}) {
        ProcessCommand spec;
        spec.executable = fake.path().string();
        spec.arguments = std::move(args);
        spec.environment = home.environment().variables;
        return spec;
    }

    std::shared_ptr<ChildProcess> launch(const ProcessCommand& spec, Collected& c) {
        ProcessHandlers h;
        h.onStdout = [&c](std::string_view chunk, SendReceipt) { c.out.append(chunk); };
        h.onStderr = [&c](std::string_view chunk, SendReceipt) { c.err.append(chunk); };
        h.onExit = [&c](const ExitStatus& s) {
            c.exit = s;
            c.outAtExit = c.out.size();
        };
        return launcher.launch(spec, io.get_executor(), std::move(h));
    }

    asio::io_context io;
    FakeAgentHome home;
    PosixProcessLauncher launcher;
};

TEST_F(PosixProcessLauncherTest, RunsWithExactArgvEnvironmentFolderAndOwnProcessGroup) {
    auto fake = home.install("bin/tool", json::parse(R"({"steps":[{"emit":"hello"}],"exit":3})"));
    auto work = home.makeFolder("work dir");
    auto spec = specFor(fake, {"--flag", "two words", "$(touch nope)", ""});
    spec.workingDirectory = work.string();
    spec.environment["SECRETLESS"] = "value with spaces";
    Collected c;
    auto child = launch(spec, c);
    ASSERT_TRUE(runUntil(io, [&] { return c.exit.has_value(); }));

    EXPECT_EQ(*c.exit, (ExitStatus{true, 3, 0}));
    EXPECT_EQ(c.out, "hello\n");
    EXPECT_FALSE(child->isRunning());
    EXPECT_EQ(fake.argv(),
              (std::vector<std::string>{fake.path().string(), "--flag", "two words", "$(touch nope)", ""}));
    EXPECT_EQ(fake.workingDirectory(), work.string());
    EXPECT_FALSE(std::filesystem::exists(work / "nope"));
    auto env = fake.environment();
    EXPECT_EQ(env["SECRETLESS"], "value with spaces");
    EXPECT_EQ(env["HOME"], home.path().string());
    for (auto& [k, v] : env) EXPECT_TRUE(spec.environment.count(k) || k == "LC_CTYPE") << k;
    auto start = fake.events("start").at(0);
    EXPECT_EQ(start.at("pgid").as_int64(), start.at("pid").as_int64());
    EXPECT_NE(start.at("pgid").as_int64(), static_cast<std::int64_t>(::getpgrp()));
}

TEST_F(PosixProcessLauncherTest, DeliversEveryByteBeforeTheExit) {
    auto fake = home.install(
        "bin/flood",
        json::parse(
            R"({"steps":[{"flood":{"size":1048576,"chunk":4096}},{"emit":{"$text":"err","$stream":"stderr"}}]})"));
    Collected c;
    auto child = launch(specFor(fake), c);
    ASSERT_TRUE(runUntil(io, [&] { return c.exit.has_value(); }));
    EXPECT_EQ(c.outAtExit, 1048576u + 1);
    EXPECT_EQ(c.out.back(), '\n');
    EXPECT_EQ(c.err, "err\n");
}

TEST_F(PosixProcessLauncherTest, HandlersRunOnTheOwnersStrandInOrder) {
    auto fake =
        home.install("bin/lines", json::parse(R"({"steps":[{"flood":{"size":300000,"chunk":1000,"byte":"x"}}]})"));
    auto strand = asio::make_strand(io);
    std::string out;
    bool offStrand = false;
    std::atomic<bool> exited = false;
    ProcessHandlers h;
    h.onStdout = [&](std::string_view chunk, SendReceipt) {
        offStrand |= !strand.running_in_this_thread();
        out.append(chunk);
    };
    h.onExit = [&](const ExitStatus&) {
        offStrand |= !strand.running_in_this_thread();
        exited = true;
    };
    auto child = launcher.launch(specFor(fake), strand, std::move(h));
    std::vector<std::thread> threads;
    auto guard = asio::make_work_guard(io);
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    auto deadline = std::chrono::steady_clock::now() + bexil::testing::scaled(10s);
    while (!exited && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(exited);
    EXPECT_FALSE(offStrand);
    EXPECT_EQ(out, std::string(300000, 'x') + "\n");
}

TEST_F(PosixProcessLauncherTest, WritesReachStdinInOrderAndCloseGivesEndOfInput) {
    auto fake = home.install("bin/reader", json::parse(R"({"steps":[{"waitEof":true}]})"));
    Collected c;
    auto child = launch(specFor(fake), c);
    // Larger than a pipe's buffer: the write is queued, never blocking.
    std::string big(200000, 'b');
    child->write("first\n");
    child->write(big + "\n");
    child->write("last\n");
    child->closeStdin();
    child->write("after close\n");
    ASSERT_TRUE(runUntil(io, [&] { return c.exit.has_value(); }));
    EXPECT_EQ(fake.stdinLines(), (std::vector<std::string>{"first", big, "last"}));
    EXPECT_EQ(fake.events("eof").size(), 1u);
}

TEST_F(PosixProcessLauncherTest, WritingToAChildThatEndedIsDroppedQuietly) {
    auto fake = home.install("bin/quitter", json::parse(R"({"exit":0})"));
    Collected c;
    auto child = launch(specFor(fake), c);
    ASSERT_TRUE(runUntil(io, [&] { return c.exit.has_value(); }));
    child->write(std::string(300000, 'z'));
    child->write("more\n");
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(child->signal(ProcessSignal::terminate));
}

TEST_F(PosixProcessLauncherTest, NullStdinReadsEndOfInputAndNullStdoutDropsOutput) {
    auto fake = home.install("bin/null", json::parse(R"({"steps":[{"emit":"gone"},{"waitEof":true}]})"));
    auto spec = specFor(fake);
    spec.stdinMode = StdioMode::null;
    spec.stdoutMode = StdioMode::null;
    Collected c;
    auto child = launch(spec, c);
    ASSERT_TRUE(runUntil(io, [&] { return c.exit.has_value(); }));
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(fake.events("eof").size(), 1u);
    child->write("ignored\n");  // no pipe: nothing happens
}

TEST_F(PosixProcessLauncherTest, LaunchFailuresThrowAndCallNoHandler) {
    auto fake = home.install("bin/ok", json::parse(R"({})"));
    auto missing = specFor(fake);
    missing.executable = (home.path() / "bin/absent").string();
    Collected c;
    EXPECT_THROW(launch(missing, c), LaunchError);
    auto noFolder = specFor(fake);
    noFolder.workingDirectory = (home.path() / "no such folder").string();
    EXPECT_THROW(launch(noFolder, c), LaunchError);
    auto notExecutable = specFor(fake);
    std::filesystem::permissions(fake.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THROW(launch(notExecutable, c), LaunchError);
    io.run_for(20ms);
    EXPECT_FALSE(c.exit);
    EXPECT_EQ(fake.runs(), 0u);
}

TEST_F(PosixProcessLauncherTest, InterruptReachesTheChildAndEndsItBySignal) {
    auto fake = home.install("bin/sig", json::parse(R"({"signals":{"SIGINT":"ignore"},"stay":true})"));
    Collected c;
    auto child = launch(specFor(fake), c);
    ASSERT_TRUE(fake.waitForEvent("start"));
    EXPECT_TRUE(child->signal(ProcessSignal::interrupt));
    ASSERT_TRUE(fake.waitForEvent("signal"));
    EXPECT_TRUE(child->isRunning());
    EXPECT_TRUE(child->signal(ProcessSignal::kill));
    ASSERT_TRUE(runUntil(io, [&] { return c.exit.has_value(); }));
    EXPECT_EQ(*c.exit, (ExitStatus{false, 0, 9}));
    EXPECT_EQ(c.exit->terminationStatus(), 9);
    EXPECT_EQ(fake.signals(), std::vector<std::string>{"SIGINT"});
}

TEST_F(PosixProcessLauncherTest, GraceSequenceKillsAChildThatIgnoresTerminateInVirtualTime) {
    testing::ManualClock clock;
    auto stubborn =
        home.install("bin/stubborn", json::parse(R"({"signals":{"SIGTERM":"ignore","SIGINT":"ignore"},"stay":true})"));
    Collected c2;
    auto child2 = launch(specFor(stubborn), c2);
    ASSERT_TRUE(stubborn.waitForEvent("start"));
    sendSignalsWithGrace(child2, clock,
                         {{0s, ProcessSignal::interrupt}, {30s, ProcessSignal::terminate}, {40s, ProcessSignal::kill}});
    ASSERT_TRUE(stubborn.waitForEvent("signal", 1));
    clock.advance(29s, &io);
    io.run_for(50ms);
    EXPECT_EQ(stubborn.signals(), std::vector<std::string>{"SIGINT"});
    clock.advance(1s, &io);
    ASSERT_TRUE(stubborn.waitForEvent("signal", 2));
    EXPECT_TRUE(child2->isRunning());
    clock.advance(9s, &io);
    io.run_for(50ms);
    EXPECT_TRUE(child2->isRunning());
    clock.advance(1s, &io);
    ASSERT_TRUE(runUntil(io, [&] { return c2.exit.has_value(); }));
    EXPECT_EQ(c2.exit->signal, 9);
    EXPECT_EQ(stubborn.signals(), (std::vector<std::string>{"SIGINT", "SIGTERM"}));
}

TEST_F(PosixProcessLauncherTest, GraceSequenceStopsOnceTheChildHasEnded) {
    testing::ManualClock clock;
    auto fake = home.install("bin/polite", json::parse(R"({"stay":true})"));
    Collected c;
    auto child = launch(specFor(fake), c);
    ASSERT_TRUE(fake.waitForEvent("start"));
    sendSignalsWithGrace(child, clock, {{0s, ProcessSignal::terminate}, {1s, ProcessSignal::kill}});
    ASSERT_TRUE(runUntil(io, [&] { return c.exit.has_value(); }));
    clock.advance(1s, &io);
    EXPECT_EQ(c.exit->code, 128 + 15);
    EXPECT_EQ(fake.signals(), std::vector<std::string>{"SIGTERM"});
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(PosixProcessLauncherTest, AGraceSequenceWaitingWhenItsContextEndsSendsWhatIsLeftAndGoesWithIt) {
    testing::ManualClock clock;
    auto stubborn = home.install("bin/stubborn", json::parse(R"({"signals":{"SIGTERM":"ignore"},"stay":true})"));
    int pid = 0;
    std::weak_ptr<ChildProcess> held;
    {
        asio::io_context own;
        auto child = launcher.launch(specFor(stubborn), own.get_executor(), {});
        ASSERT_TRUE(stubborn.waitForEvent("start"));
        pid = child->pid();
        held = child;
        sendSignalsWithGrace(std::move(child), clock, {{0s, ProcessSignal::terminate}, {30s, ProcessSignal::kill}});
        ASSERT_TRUE(stubborn.waitForEvent("signal", 1));
        // The context ends with the kill still 30 s away.
    }
    EXPECT_TRUE(held.expired()) << "the sequence kept the child past its context";
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // Killed, and left for its reaper.
    auto killed = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    };
    testing::eventually(killed, bexil::testing::scaled(5s), 20ms);
    EXPECT_TRUE(killed());
    EXPECT_EQ(stubborn.signals(), std::vector<std::string>{"SIGTERM"});
}

TEST_F(PosixProcessLauncherTest, ExitIsReportedWhenAGrandchildHoldsThePipesOpen) {
    PosixProcessLauncher quick(PosixProcessLauncher::Options{std::chrono::milliseconds(200)});
    auto fake = home.install("bin/parent", json::parse(R"({"steps":[{"emit":"before"},{"spawnSleeper":20}]})"));
    Collected c;
    ProcessHandlers h;
    h.onStdout = [&c](std::string_view chunk, SendReceipt) { c.out.append(chunk); };
    h.onExit = [&c](const ExitStatus& s) { c.exit = s; };
    auto child = quick.launch(specFor(fake), io.get_executor(), std::move(h));
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(
        io, [&] { return c.exit.has_value(); }, bexil::testing::scaled(5s)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, bexil::testing::scaled(5s));
    EXPECT_EQ(c.out, "before\n");
    EXPECT_EQ(c.exit->code, 0);
}

TEST_F(PosixProcessLauncherTest, GroupSignalsOnlyGoToAGroupOfTheChildsOwn) {
    auto fake = home.install("bin/member", json::parse(R"({"stay":true})"));
    auto spec = specFor(fake);
    spec.newProcessGroup = false;
    Collected c;
    auto child = launch(spec, c);
    ASSERT_TRUE(fake.waitForEvent("start"));
    // The child shares the daemon's group here: a group signal would hit us.
    EXPECT_FALSE(child->signalGroup(ProcessSignal::terminate));
    EXPECT_TRUE(child->signal(ProcessSignal::terminate));
    ASSERT_TRUE(runUntil(io, [&] { return c.exit.has_value(); }));

    auto own = home.install("bin/leader", json::parse(R"({"stay":true})"));
    Collected c2;
    auto leader = launch(specFor(own), c2);
    ASSERT_TRUE(own.waitForEvent("start"));
    EXPECT_TRUE(leader->signalGroup(ProcessSignal::hangup));
    ASSERT_TRUE(runUntil(io, [&] { return c2.exit.has_value(); }));
    EXPECT_EQ(own.signals(), std::vector<std::string>{"SIGHUP"});
}

TEST(SignalTargetTest, RefusesInitTheDaemonAndItsGroup) {
    struct Case {
        int target;
        bool group;
        bool allowed;
    };
    const int self = 500, group = 400;
    std::vector<Case> cases{{0, false, false},    {1, false, false},    {-5, false, false},   {1, true, false},
                            {self, false, false}, {group, true, false}, {group, false, true}, {self, true, true},
                            {777, false, true},   {777, true, true}};
    for (auto& c : cases)
        EXPECT_EQ(isSafeSignalTarget(c.target, c.group, self, group), c.allowed) << c.target << " " << c.group;
}

}  // namespace
}  // namespace bexil
