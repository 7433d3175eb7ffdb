#include "daemon/sessions/TerminalSession.hpp"

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/core/ChildRunner.hpp"
#include "platform/linux/FifoPrivateInput.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "support/Eventually.hpp"

namespace bexil::terminal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bexil::testing::runUntil;
using bexil::testing::TempFolder;

// What a session reported, in order: output text, or "<ready>".
struct Events {
    std::vector<std::string> items;
    int ready = 0;
    std::optional<ExitStatus> exit;

    std::string output() const {
        std::string all;
        for (const auto& item : items)
            if (item != "<ready>") all += item;
        return all;
    }
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TerminalSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<TerminalSession> start(std::optional<std::string> cwd = std::nullopt) {
        auto session = TerminalSession::create("T1", std::move(cwd), services());
        watch(*session);
        return session;
    }

    TerminalSession::Services services() {
        HostEnvironment host = HostEnvironment::current();
        host.homeDirectory = home.path().string();
        host.variables["HOME"] = home.path().string();
        // A login shell reads no start files of the user running the tests.
        host.variables["ZDOTDIR"] = home.path().string();
        return TerminalSession::Services{launcher, inputs, host, io.get_executor()};
    }

    void watch(TerminalSession& session) {
        session.setOnPacedOutput([this](std::string_view text, SendReceipt) { events.items.emplace_back(text); });
        session.setOnPromptReady([this] {
            events.items.emplace_back("<ready>");
            ++events.ready;
        });
        session.setOnExit([this](const ExitStatus& status) { events.exit = status; });
    }

    bool waitForReady(int count, std::chrono::milliseconds limit = bexil::testing::scaled(10s)) {
        return runUntil(
            io, [&] { return events.ready >= count; }, limit);
    }

    // Before the loop: a shell's handle that the loop still holds times
    // its end on it.
    SystemClock clock;
    asio::io_context io;
    TempFolder home{"bexil-shell-home"};
    // The daemon's own runner, which paces every shell it starts.
    ChildRunner launcher{std::make_shared<PosixProcessLauncher>(), clock};
    TempFolder inputBase{"bexil-inputs"};
    FifoPrivateInputFactory inputs{inputBase.path().string()};
    Events events;
};

TEST_F(TerminalSessionTest, MarkerIsASessionTokenBetweenRecordSeparators) {
    auto session = start();
    EXPECT_EQ(session->sentinelToken().size(), 32u);
    EXPECT_EQ(session->sentinelToken().find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(session->sentinelMarker(), "\x1E__BEXIL_DONE_" + session->sentinelToken() + "__\x1E");
    EXPECT_EQ(session->sentinelMarker().size(), 49u);
    session->terminate();
}

TEST_F(TerminalSessionTest, SplitsOutputAtMarkersAcrossChunks) {
    auto session = start();
    const std::string m = session->sentinelMarker();
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases = {
        {"line then marker", {"hello\n" + m}, {"hello\n", "<ready>"}},
        {"marker split over reads", {"out\n" + m.substr(0, 10), m.substr(10)}, {"out\n", "<ready>"}},
        {"lone separator is held for one read",
         {"a\x1E", "b"},
         {"a",
          "\x1E"
          "b"}},
        {"two commands in one read", {"one\n" + m + "two\n" + m}, {"one\n", "<ready>", "two\n", "<ready>"}},
        {"another session's marker is plain output",
         {"x\x1E__BEXIL_DONE_00000000000000000000000000000000__\x1E", "y"},
         {"x\x1E__BEXIL_DONE_00000000000000000000000000000000__", "\x1Ey"}},
        {"marker alone", {m}, {"<ready>"}},
        {"marker split byte by byte", {m.substr(0, 1), m.substr(1, 47), m.substr(48)}, {"<ready>"}},
    };
    for (const auto& c : cases) {
        events = {};
        for (const auto& chunk : c.chunks) session->handleOutput(chunk);
        EXPECT_EQ(events.items, c.expected) << c.name;
    }
    session->terminate();
}

TEST_F(TerminalSessionTest, PartialMarkerLengthIsTheLongestTailThatCouldGrowIntoTheMarker) {
    const std::string m = "\x1E__BEXIL_DONE_ABC__\x1E";
    EXPECT_EQ(TerminalSession::partialMarkerLength("", m), 0u);
    EXPECT_EQ(TerminalSession::partialMarkerLength("abc", m), 0u);
    EXPECT_EQ(TerminalSession::partialMarkerLength("abc\x1E", m), 1u);
    EXPECT_EQ(TerminalSession::partialMarkerLength("abc\x1E__BEX", m), 6u);
    EXPECT_EQ(TerminalSession::partialMarkerLength("\x1E__BEXIL_DONE_ABC__", m), m.size() - 1);
    EXPECT_EQ(TerminalSession::partialMarkerLength("\x1E__BEXIX", m), 0u);
}

TEST_F(TerminalSessionTest, RunsCommandsInOneShellWithStderrInOrder) {
    auto session = start();
    session->send("echo hello");
    ASSERT_TRUE(waitForReady(1));
    EXPECT_EQ(events.items, (std::vector<std::string>{"hello\n", "<ready>"}));

    events = {};
    session->send("cd /tmp\n");
    session->send("pwd; export BEXIL_X=kept; echo a; echo b >&2; echo c");
    session->send("echo $BEXIL_X");
    ASSERT_TRUE(waitForReady(3));
    EXPECT_EQ(events.output(), "/tmp\na\nb\nc\nkept\n");
    session->terminate();
}

TEST_F(TerminalSessionTest, EmptyTextWritesNothing) {
    auto session = start();
    for (const char* text : {"", "\n", "\r\n", "\xE2\x80\xA8"}) session->send(text);
    session->send("echo only");
    ASSERT_TRUE(waitForReady(1));
    runUntil(
        io, [] { return false; }, bexil::testing::scaled(200ms));
    EXPECT_EQ(events.ready, 1);
    EXPECT_EQ(events.output(), "only\n");
    session->terminate();
}

TEST_F(TerminalSessionTest, TrailingCommentBackslashOrAmpersandCannotSwallowTheMarker) {
    auto session = start();
    session->send("echo one # a comment");
    session->send("echo two \\");
    session->send("true &");
    session->send("echo 'three'\t");
    ASSERT_TRUE(waitForReady(4));
    EXPECT_NE(events.output().find("one\n"), std::string::npos);
    EXPECT_NE(events.output().find("two\n"), std::string::npos);
    EXPECT_NE(events.output().find("three\n"), std::string::npos);
    session->terminate();
}

TEST_F(TerminalSessionTest, EntersAWorkingDirectoryWithAQuote) {
    TempFolder parent;
    auto dir = (parent / "it's here").string();
    std::filesystem::create_directory(dir);
    auto session = start(dir);
    session->send("pwd");
    ASSERT_TRUE(waitForReady(1));
    EXPECT_EQ(events.output(), dir + "\n");
    session->terminate();
}

TEST_F(TerminalSessionTest, InterruptEndsTheForegroundCommandAndTheShellSurvives) {
    auto session = start();
    session->send("sleep 30; echo after-sleep");
    runUntil(
        io, [] { return false; }, bexil::testing::scaled(300ms));
    auto started = std::chrono::steady_clock::now();
    session->interrupt();
    ASSERT_TRUE(waitForReady(1, bexil::testing::scaled(5s)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, bexil::testing::scaled(5s));
    EXPECT_TRUE(session->isRunning());
    session->send("echo alive");
    ASSERT_TRUE(waitForReady(2));
    EXPECT_NE(events.output().find("alive\n"), std::string::npos);
    session->terminate();
}

TEST_F(TerminalSessionTest, APreparedPasswordWaitsForTheCommandsSudoAndForNothingElse) {
    auto session = start();
    const std::string secret = "pa ss'w\"rd$(x)";
    // Whatever the command reads from its input finds its end at once.
    session->send("read -r line; echo \"len=${#line}\"; cat; echo eof", secret + "\n");
    session->send("echo next");
    ASSERT_TRUE(waitForReady(2));
    EXPECT_EQ(events.output(), "len=0\neof\nnext\n");
    EXPECT_EQ(events.output().find("pa ss"), std::string::npos);
    for (const char* file : {"cmdline", "environ"}) {
        std::string text = readFile("/proc/" + std::to_string(session->pid()) + "/" + file);
        EXPECT_EQ(text.find(secret), std::string::npos) << file;
    }
    // It is handed out once, for the askpass helper of the command's sudo.
    EXPECT_EQ(session->takeSudoAnswer(), secret);
    EXPECT_EQ(session->takeSudoAnswer(), std::nullopt);
    session->terminate();

    // Nobody asked in time: it is gone.
    auto services = this->services();
    services.sudoAnswerLifetime = 50ms;
    auto brief = TerminalSession::create("T2", std::nullopt, services);
    brief->send("true", secret + "\n");
    runUntil(
        io, [] { return false; }, bexil::testing::scaled(200ms));
    EXPECT_EQ(brief->takeSudoAnswer(), std::nullopt);
    brief->terminate();
}

TEST_F(TerminalSessionTest, AShellThatExitsIsReportedAndLaterWritesAreHarmless) {
    auto session = start();
    session->send("echo bye; exit 3");
    ASSERT_TRUE(runUntil(io, [&] { return events.exit.has_value(); }));
    EXPECT_EQ(events.exit->code, 3);
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(events.output(), "bye\n");
    session->send("echo nobody");
    session->writeRawInput("raw\n");
    session->interrupt();
    runUntil(
        io, [] { return false; }, bexil::testing::scaled(100ms));
}

TEST_F(TerminalSessionTest, TerminateEndsTheShellAndSilencesIt) {
    auto session = start();
    session->send("echo started");
    ASSERT_TRUE(waitForReady(1));
    session->terminate();
    session->send("echo late");
    ASSERT_TRUE(runUntil(io, [&] { return !session->isRunning(); }));
    EXPECT_EQ(events.output(), "started\n");
    EXPECT_FALSE(events.exit.has_value());
}

TEST_F(TerminalSessionTest, DroppingTheLastReferenceEndsTheShell) {
    auto session = start();
    int pid = session->pid();
    session.reset();
    EXPECT_TRUE(runUntil(io, [&] {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    }));
}

bool processGone(int pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
}

TEST_F(TerminalSessionTest, EndingASessionEndsEverythingItStartedEvenWhatIgnoresTheRequest) {
    struct Case {
        std::string name;
        std::function<void(std::shared_ptr<TerminalSession>&)> end;
    };
    std::vector<Case> cases = {
        {"terminate", [](auto& session) { session->terminate(); }},
        {"last reference dropped", [](auto& session) { session.reset(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        events = {};
        auto session = start();
        // One command in the background and one that ignores the request to
        // end, as a stubborn dev server does.
        session->send("sleep 300 & echo $!; (trap '' TERM HUP; exec sleep 301) & echo $!");
        ASSERT_TRUE(waitForReady(1));
        std::istringstream pids(events.output());
        int background = 0, stubborn = 0;
        pids >> background >> stubborn;
        ASSERT_GT(background, 1);
        ASSERT_GT(stubborn, 1);
        int shell = session->pid();
        c.end(session);
        EXPECT_TRUE(runUntil(
            io, [&] { return processGone(shell) && processGone(background) && processGone(stubborn); },
            std::chrono::duration_cast<std::chrono::milliseconds>(TerminalSession::kTerminateGrace +
                                                                  bexil::testing::scaled(3s))));
    }
}

TEST_F(TerminalSessionTest, APipeIsReadOnlyAsFastAsItsReaderLetsGoOfTheOutput) {
    auto session = start();
    std::size_t received = 0;
    std::vector<SendReceipt> held;
    session->setOnPacedOutput([&](std::string_view text, SendReceipt receipt) {
        received += text.size();
        held.push_back(std::move(receipt));
    });
    session->send("head -c 50000000 /dev/zero | tr '\\0' y; echo; echo done");
    // Held receipts stop the reading at the window, give or take one read.
    ASSERT_TRUE(runUntil(io, [&] { return received > TerminalSession::kOutputWindowBytes; }));
    runUntil(
        io, [] { return false; }, bexil::testing::scaled(500ms));
    EXPECT_LE(received, TerminalSession::kOutputWindowBytes + 256 * 1024);
    EXPECT_EQ(events.ready, 0);

    // Letting go resumes it, and the command runs to its end.
    session->setOnPacedOutput([&](std::string_view text, SendReceipt) { received += text.size(); });
    held.clear();
    ASSERT_TRUE(waitForReady(1, bexil::testing::scaled(30s)));
    EXPECT_EQ(received, 50000000u + std::string("\ndone\n").size());
    session->terminate();
}

TEST_F(TerminalSessionTest, ALaunchFailureFailsConstruction) {
    auto s = services();
    s.shell = (home / "no-such-shell").string();
    EXPECT_THROW(TerminalSession::create("T2", std::nullopt, s), LaunchError);
}

}  // namespace
}  // namespace bexil::terminal
