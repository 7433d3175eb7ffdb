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
        // Root's sudo never asks, so a sudo that takes exactly the passwords
        // that begin with "good" stands in for it here; each password it
        // is given is noted, one a line.
        std::ofstream(folder / "sudo") << "#!/bin/sh\nIFS= read -r line\nprintf '%s\\n' \"$line\" >> '"
                                       << (folder / "tried").string() << "'\ncase \"$line\" in good*) exit 0;; esac\n"
                                       << "echo 'Sorry, try again.' >&2\nexit 1\n";
        std::filesystem::permissions(folder / "sudo", std::filesystem::perms::owner_all);
        SudoPasswordBroker::Options options;
        options.sudoPath = (folder / "sudo").string();
        broker = makeBroker(options);
    }

    std::shared_ptr<SudoPasswordBroker> makeBroker(SudoPasswordBroker::Options options) {
        auto made = SudoPasswordBroker::create(io.get_executor(), clock, launcher, HostEnvironment::current(),
                                               std::move(options));
        runAwaitable(io, made->setSendPacket([this](WSPacket packet) -> asio::awaitable<void> {
            sent.push_back(std::move(packet));
            co_return;
        }));
        return made;
    }

    // The passwords sudo was given, in order.
    std::string tried() {
        std::ifstream in(folder / "tried");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

    TempFolder folder;
    asio::io_context io;
    ManualClock clock;
    PosixProcessLauncher launcher;
    std::shared_ptr<SudoPasswordBroker> broker;
    std::vector<WSPacket> sent;
};

TEST_F(SudoPasswordBrokerTest, AsksThePhoneOnceAndCachesAnAcceptedAnswerForSixtySeconds) {
    auto first = startUntilAsked(broker->requestPassword("why"), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action(), WSAction::sudoRequest);
    EXPECT_EQ(sent[0].value("reason"), "why");
    answer(sent[0], "good-1");
    ASSERT_TRUE(runUntil(io, [&] { return first->has_value(); }));
    EXPECT_EQ(**first, "good-1");
    for (const auto& packet : sent) EXPECT_EQ(packet.encode().find("good-1"), std::string::npos);

    clock.advance(59s, &io);
    EXPECT_EQ(runAwaitable(io, broker->answerSudo(false)), "good-1");
    EXPECT_EQ(sent.size(), 1u);
    // Checked once, when it came.
    EXPECT_EQ(tried(), "good-1\n");

    // At exactly the expiry a new request goes out.
    clock.advance(1s, &io);
    auto third = startUntilAsked(broker->requestPassword(std::nullopt), 2);
    EXPECT_EQ(sent[1].value("reason"), "A command requires administrator privileges (sudo).");
    answer(sent[1], "good-next");
    ASSERT_TRUE(runUntil(io, [&] { return third->has_value(); }));
    EXPECT_EQ(**third, "good-next");
}

TEST_F(SudoPasswordBrokerTest, ARefusedPasswordIsNeitherCachedNorTriedAgain) {
    // sudo refuses the first answer: the phone is asked again, and the
    // wrong one goes to no sudo after that.
    auto asked = startUntilAsked(broker->answerSudo(false), 1);
    answer(sent[0], "wrong");
    ASSERT_TRUE(runUntil(io, [&] { return sent.size() == 2; }));
    EXPECT_EQ(sent[1].value("reason"), "Sorry, that password was not accepted. Try again.");
    answer(sent[1], "good-2");
    ASSERT_TRUE(runUntil(io, [&] { return asked->has_value(); }));
    EXPECT_EQ(**asked, "good-2");
    EXPECT_EQ(runAwaitable(io, broker->answerSudo(false)), "good-2");
    EXPECT_EQ(tried(), "wrong\ngood-2\n");

    // Forgotten (the user's "sudo -k"), then refused as often as sudo
    // allows: nothing comes back and nothing is kept.
    runAwaitable(io, broker->clearCache());
    auto refused = startUntilAsked(broker->answerSudo(false), 3);
    for (std::size_t n = 3; n <= 5; ++n) {
        ASSERT_TRUE(runUntil(io, [&] { return sent.size() == n; }));
        answer(sent[n - 1], "wrong-" + std::to_string(n));
    }
    ASSERT_TRUE(runUntil(io, [&] { return refused->has_value(); }));
    EXPECT_EQ(**refused, std::nullopt);
    EXPECT_EQ(sent.size(), 5u);
    auto next = startUntilAsked(broker->requestPassword(std::nullopt), 6);
    answer(sent[5], std::nullopt);
    ASSERT_TRUE(runUntil(io, [&] { return next->has_value(); }));
    EXPECT_EQ(tried(), "wrong\ngood-2\nwrong-3\nwrong-4\nwrong-5\n");

    // A command the phone asks for with a refused password never runs.
    auto run = std::make_shared<std::optional<SudoError::Kind>>();
    asio::co_spawn(io, broker->runWithSudo("mkdir /nowhere"), [run](std::exception_ptr e, SudoRunResult) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const SudoError& error) {
            *run = error.kind();
        }
    });
    ASSERT_TRUE(runUntil(io, [&] { return sent.size() == 7; }));
    answer(sent[6], "wrong-run");
    ASSERT_TRUE(runUntil(io, [&] { return run->has_value(); }));
    EXPECT_EQ(**run, SudoError::Kind::authenticationFailed);
    EXPECT_TRUE(tried().ends_with("wrong-5\nwrong-run\n")) << tried();
}

TEST_F(SudoPasswordBrokerTest, EmptyAnswersTimeoutsAndLateAnswersYieldNoPassword) {
    auto empty = startUntilAsked(broker->requestPassword("why"), 1);
    answer(sent[0], "");
    ASSERT_TRUE(runUntil(io, [&] { return empty->has_value(); }));
    EXPECT_EQ(**empty, std::nullopt);

    auto timedOut = startUntilAsked(broker->requestPassword(std::nullopt), 2);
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

TEST_F(SudoPasswordBrokerTest, PreparesEveryCommandExactlyAsTypedWithoutAsking) {
    // Whatever mentions sudo runs as typed; a sudo that needs the password
    // asks through the askpass channel when it runs.
    TempFolder workspace;
    std::ofstream(workspace / "package.json") << R"({"scripts":{"dev":"sudo node server.js"}})";
    for (const char* command : {"  ls -la \n", "echo \"use sudo carefully\"", "sudo apt-get update",
                                "echo a && sudo ls", "gosudo x", "sudoku", "sudo -S id", "npm run dev"}) {
        auto prepared = runAwaitable(io, broker->prepareCommand(command));
        ASSERT_TRUE(prepared) << command;
        EXPECT_EQ(prepared->command, command);
        EXPECT_EQ(prepared->password, std::nullopt) << command;
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(SudoPasswordBrokerTest, APromptInTheOutputAsksNothingAndARetryClearsTheCache) {
    // Any program can print a prompt: only sudo asking through its helper
    // raises a request.
    for (const char* prompt : {"[SUDO] Password for me:", "Password:", "password for root"})
        runAwaitable(io, broker->handleTerminalOutput("A", prompt));
    EXPECT_TRUE(sent.empty());

    auto first = startUntilAsked(broker->answerSudo(false), 1);
    answer(sent[0], "good-a");
    ASSERT_TRUE(runUntil(io, [&] { return first->has_value(); }));
    EXPECT_EQ(**first, "good-a");
    EXPECT_EQ(runAwaitable(io, broker->answerSudo(false)), "good-a");
    EXPECT_EQ(sent.size(), 1u);

    // The retry message together with a new prompt is a prompt: the cache
    // stays; alone it clears it.
    runAwaitable(io, broker->handleTerminalOutput("A", "Sorry, try again.\n[sudo] password for me:"));
    EXPECT_EQ(runAwaitable(io, broker->answerSudo(false)), "good-a");
    runAwaitable(io, broker->handleTerminalOutput("A", "Sorry, try again."));
    auto asked = startUntilAsked(broker->answerSudo(false), 2);
    answer(sent[1], "good-b");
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
    broker = makeBroker({});
    TempFolder parent;
    std::string target = (parent / "made-by-sudo").string();
    auto run = startUntilAsked(broker->runWithSudo("mkdir " + target, "reason"), 1);
    EXPECT_EQ(sent[0].value("reason"), "reason");
    answer(sent[0], "any");
    ASSERT_TRUE(runUntil(
        io, [&] { return run->has_value(); }, 20s));
    EXPECT_EQ(run->value().exitCode, 0);
    EXPECT_TRUE(std::filesystem::is_directory(target));

    // A failing command reports its own status and output.
    auto again = runAwaitable(io, broker->runWithSudo("mkdir " + target));
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.output.find("exists"), std::string::npos);
}

}  // namespace
}  // namespace bexil::terminal
