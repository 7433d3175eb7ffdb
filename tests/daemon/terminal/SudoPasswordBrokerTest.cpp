#include "daemon/terminal/SudoPasswordBroker.hpp"

#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/ManualClock.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "support/Eventually.hpp"

namespace bexil::terminal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bexil::testing::ManualClock;
using bexil::testing::runAwaitable;
using bexil::testing::runUntil;
using bexil::testing::TempFolder;

class SudoPasswordBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker = SudoPasswordBroker::create(io.get_executor(), clock, launcher, HostEnvironment::current(), {});
        runAwaitable(io, broker->setSendPacket([this](WSPacket packet) -> asio::awaitable<void> {
            sent.push_back(std::move(packet));
            co_return;
        }));
    }

    // Starts `task` and runs until the broker has asked the phone `count` times.
    template <class T>
    std::shared_ptr<std::optional<T>> startUntilAsked(asio::awaitable<T> task, std::size_t count) {
        auto result = std::make_shared<std::optional<T>>();
        asio::co_spawn(io, std::move(task), [result](std::exception_ptr, T value) { *result = std::move(value); });
        EXPECT_TRUE(runUntil(io, [&] { return sent.size() >= count; }));
        return result;
    }

    void answer(const WSPacket& request, std::optional<std::string> password) {
        WSPacket::Payload payload;
        if (password) payload["password"] = *password;
        runAwaitable(io, broker->handleResponse(WSPacket(WSAction::sudoResponse, payload, request.id())));
    }

    asio::io_context io;
    ManualClock clock;
    PosixProcessLauncher launcher;
    std::shared_ptr<SudoPasswordBroker> broker;
    std::vector<WSPacket> sent;
};

TEST_F(SudoPasswordBrokerTest, AsksThePhoneOnceAndCachesTheAnswerForSixtySeconds) {
    auto first = startUntilAsked(broker->prepareCommand("sudo apt-get update"), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action(), WSAction::sudoRequest);
    EXPECT_EQ(sent[0].value("reason"), "The command requires administrator privileges:\nsudo apt-get update");
    answer(sent[0], "hunter2");
    ASSERT_TRUE(runUntil(io, [&] { return first->has_value(); }));
    ASSERT_TRUE(first->value());
    EXPECT_EQ(first->value()->command, "sudo -A apt-get update");
    EXPECT_EQ(first->value()->password, "hunter2");
    for (const auto& packet : sent) EXPECT_EQ(packet.encode().find("hunter2"), std::string::npos);

    clock.advance(59s, &io);
    auto second = runAwaitable(io, broker->prepareCommand("echo a && sudo ls"));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(second->command, "echo a && sudo -A ls");
    EXPECT_EQ(second->password, "hunter2");

    // At exactly the expiry a new request goes out.
    clock.advance(1s, &io);
    auto third = startUntilAsked(broker->requestPassword(std::nullopt), 2);
    EXPECT_EQ(sent[1].value("reason"), "A command requires administrator privileges (sudo).");
    answer(sent[1], "next");
    ASSERT_TRUE(runUntil(io, [&] { return third->has_value(); }));
    EXPECT_EQ(**third, "next");
}

TEST_F(SudoPasswordBrokerTest, EmptyAnswersTimeoutsAndLateAnswersYieldNoPassword) {
    auto empty = startUntilAsked(broker->requestPassword("why"), 1);
    answer(sent[0], "");
    ASSERT_TRUE(runUntil(io, [&] { return empty->has_value(); }));
    EXPECT_EQ(**empty, std::nullopt);

    auto timedOut = startUntilAsked(broker->prepareCommand("sudo ls"), 2);
    clock.advance(60s, &io);
    ASSERT_TRUE(runUntil(io, [&] { return timedOut->has_value(); }));
    EXPECT_EQ(**timedOut, std::nullopt);
    EXPECT_EQ(runAwaitable(io, broker->pendingRequestCount()), 0u);
    answer(sent[1], "too-late");
    // Nothing was cached by the late answer.
    auto again = startUntilAsked(broker->requestPassword(std::nullopt), 3);
    EXPECT_EQ(sent.size(), 3u);
    answer(sent[2], std::nullopt);
    ASSERT_TRUE(runUntil(io, [&] { return again->has_value(); }));
}

TEST_F(SudoPasswordBrokerTest, PreparesCommandsByHowTheyCallSudo) {
    // No sudo: unchanged, untrimmed, no packet.
    auto plain = runAwaitable(io, broker->prepareCommand("  ls -la \n"));
    EXPECT_EQ(plain->command, "  ls -la \n");
    EXPECT_EQ(plain->password, std::nullopt);
    EXPECT_TRUE(sent.empty());

    // A word ending in "sudo " counts; so does a leading "sudo" without a blank.
    auto pseudo = startUntilAsked(broker->prepareCommand("gosudo x"), 1);
    answer(sent[0], "pw");
    ASSERT_TRUE(runUntil(io, [&] { return pseudo->has_value(); }));
    EXPECT_EQ(pseudo->value()->command, "gosudo -A x");
    auto sudoku = runAwaitable(io, broker->prepareCommand("sudoku"));
    EXPECT_EQ(sudoku->command, "sudoku");
    EXPECT_EQ(sudoku->password, "pw");
}

TEST_F(SudoPasswordBrokerTest, APackageScriptThatCallsSudoAsksWithTheScriptInTheReason) {
    TempFolder workspace;
    std::ofstream(workspace / "package.json") << R"({"scripts":{"dev":"sudo node server.js"}})";
    auto prepared = startUntilAsked(broker->prepareCommand("npm run dev", workspace.path().string()), 1);
    EXPECT_EQ(sent[0].value("reason"),
              "The command 'npm run dev' runs:\nsudo node server.js\n\nIt requires administrator privileges.");
    answer(sent[0], "pw");
    ASSERT_TRUE(runUntil(io, [&] { return prepared->has_value(); }));
    EXPECT_EQ(prepared->value()->command, "npm run dev");
    EXPECT_EQ(prepared->value()->password, "pw");

    auto install = runAwaitable(io, broker->prepareCommand("npm install", workspace.path().string()));
    EXPECT_EQ(install->password, std::nullopt);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(SudoPasswordBrokerTest, APromptInTheOutputAsksNothingAndARetryClearsTheCache) {
    // Any program can print a prompt: only sudo asking through its helper
    // raises a request.
    for (const char* prompt : {"[SUDO] Password for me:", "Password:", "password for root"})
        runAwaitable(io, broker->handleTerminalOutput("A", prompt));
    EXPECT_TRUE(sent.empty());

    auto first = startUntilAsked(broker->answerSudo(false), 1);
    answer(sent[0], "pa");
    ASSERT_TRUE(runUntil(io, [&] { return first->has_value(); }));
    EXPECT_EQ(**first, "pa");
    EXPECT_EQ(runAwaitable(io, broker->answerSudo(false)), "pa");
    EXPECT_EQ(sent.size(), 1u);

    // The retry message together with a new prompt is a prompt: the cache
    // stays; alone it clears it.
    runAwaitable(io, broker->handleTerminalOutput("A", "Sorry, try again.\n[sudo] password for me:"));
    EXPECT_EQ(runAwaitable(io, broker->answerSudo(false)), "pa");
    runAwaitable(io, broker->handleTerminalOutput("A", "Sorry, try again."));
    auto asked = startUntilAsked(broker->answerSudo(false), 2);
    answer(sent[1], "pb");
    ASSERT_TRUE(runUntil(io, [&] { return asked->has_value(); }));

    // A sudo that asks again was given a wrong password: the phone is asked
    // anew instead of handing the same one back.
    auto again = startUntilAsked(broker->answerSudo(true), 3);
    answer(sent[2], std::nullopt);
    ASSERT_TRUE(runUntil(io, [&] { return again->has_value(); }));
    EXPECT_EQ(**again, std::nullopt);
}

TEST_F(SudoPasswordBrokerTest, RefusesCommandsOffTheListBeforeAsking) {
    for (const char* command : {"rm -rf /", "npm install x && id", "sudo -u root kill 1"}) {
        try {
            runAwaitable(io, broker->runWithSudo(command));
            ADD_FAILURE() << command;
        } catch (const SudoError& e) {
            EXPECT_EQ(e.kind(), SudoError::Kind::commandNotAllowed);
            EXPECT_STREQ(e.what(), "Command not allowed for remote sudo execution");
        }
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(SudoPasswordBrokerTest, RunsAnAllowedCommandUnderRealSudo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a user that sudo lets run commands";
    TempFolder parent;
    std::string target = (parent / "made-by-sudo").string();
    auto run = startUntilAsked(broker->runWithSudo("mkdir " + target, "reason"), 1);
    EXPECT_EQ(sent[0].value("reason"), "reason");
    answer(sent[0], "any");
    ASSERT_TRUE(runUntil(
        io, [&] { return run->has_value(); }, bexil::testing::scaled(20s)));
    EXPECT_EQ(run->value().exitCode, 0);
    EXPECT_TRUE(std::filesystem::is_directory(target));

    // A failing command reports its own status and output.
    auto again = runAwaitable(io, broker->runWithSudo("mkdir " + target));
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.output.find("exists"), std::string::npos);
}

}  // namespace
}  // namespace bexil::terminal
