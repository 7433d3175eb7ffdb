// What the program says when something is in its way, as a user at a
// terminal reads it: a LAN port another program holds, an earlier instance
// it ends, a display it cannot open, a link that is not its own, and the
// usage texts. The programs run as real processes against the stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/Eventually.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/RunningProgram.hpp"
#include "support/TestBundle.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessDaemon;
using testing::RunningProgram;
using testing::scaled;

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

class ProgramMessagesTest : public ::testing::Test {
protected:
    HeadlessDaemon::Options options() const {
        HeadlessDaemon::Options o;
        o.program = BEXIL_PROGRAM;
        o.standinProgram = BEXIL_STANDIN_PROGRAM;
        return o;
    }

    // `bexil` with these arguments, in the fixture's environment, until stopped.
    std::unique_ptr<RunningProgram> start(std::vector<std::string> arguments, EnvironmentMap environment) {
        auto program = std::make_unique<RunningProgram>((fixture.root() / "bundle" / "bexil").string(),
                                                        std::move(arguments), std::move(environment));
        program->closeInput();
        return program;
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << fixture.logs();
    }

    HeadlessDaemon fixture{options()};
};

TEST_F(ProgramMessagesTest, ALanPortHeldByAnotherProgramIsSaidOnStandardOutputAndTheRestRuns) {
    // This test's own process holds the port: another program to the daemon.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
    auto port = std::to_string(holder.local_endpoint().port());
    auto ownName = fs::read_symlink("/proc/self/exe").filename().string();

    auto daemon = start({"--headless", "--lan-port", port}, fixture.environment());
    auto notice = daemon->waitForLine("LAN: off", scaled(30s));
    ASSERT_TRUE(notice) << daemon->errorText();
    EXPECT_EQ(*notice,
              " \u2014 port " + port + " is in use by " + ownName + " (pid " + std::to_string(::getpid()) + ")");
    EXPECT_TRUE(daemon->waitForLine("Running; stop with Ctrl-C", scaled(20s))) << daemon->errorText();
    EXPECT_TRUE(holder.is_open());
}

TEST_F(ProgramMessagesTest, ANewerInstanceOnTheSamePortSaysWhichEarlierOneItEndedAndWhy) {
    std::uint16_t free = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
        free = probe.local_endpoint().port();
    }
    auto port = std::to_string(free);
    auto earlier = start({"--headless", "--lan-port", port}, fixture.environment());
    ASSERT_TRUE(earlier->waitForLine("Running; stop with Ctrl-C", scaled(30s))) << earlier->errorText();

    // Another HOME, its own folders and its own sign-in: the same program
    // of the same user all the same.
    auto other = fixture.root() / "other";
    for (auto name : {"home", "data", "config", "runtime"}) fs::create_directories(other / name);
    ::chmod((other / "runtime").c_str(), 0700);
    auto environment = fixture.environment();
    environment["HOME"] = (other / "home").string();
    environment["XDG_DATA_HOME"] = (other / "data").string();
    environment["XDG_CONFIG_HOME"] = (other / "config").string();
    environment["XDG_RUNTIME_DIR"] = (other / "runtime").string();
    auto signIn = RunningProgram::run((fixture.root() / "bundle" / "bexil").string(),
                                      {"sign-in", "--email", HeadlessDaemon::kEmail}, environment,
                                      std::string(HeadlessDaemon::kPassword) + "\n", scaled(30s));
    ASSERT_TRUE(signIn.status && signIn.status->code == 0) << signIn.errorText;

    auto newer = start({"--headless", "--lan-port", port}, environment);
    EXPECT_TRUE(newer->waitForErrorText("Ended the earlier bexil (pid " + std::to_string(earlier->pid()) +
                                            "), which listened on LAN port " + port +
                                            ": it runs this program as this user, and one instance holds the port",
                                        scaled(30s)))
        << newer->errorText();
    EXPECT_TRUE(earlier->waitForExit(scaled(10s)));
    EXPECT_TRUE(newer->waitForLine("LAN port: " + port, scaled(20s)));
}

TEST_F(ProgramMessagesTest, ADisplayThatCannotBeOpenedIsSaidOnceAndTheDaemonRunsWithoutWindows) {
    auto environment = fixture.environment();
    environment["DISPLAY"] = ":97531";
    auto daemon = start({"--lan-port", "0"}, environment);
    ASSERT_TRUE(daemon->waitForLine("Running; stop with Ctrl-C", scaled(30s))) << daemon->errorText();
    std::vector<std::string> said;
    for (const auto& line : daemon->outputLines())
        if (line.starts_with("The display ")) said.push_back(line);
    EXPECT_EQ(said, std::vector<std::string>{"The display :97531 cannot be opened: running without windows (as "
                                             "--headless)"});
}

TEST_F(ProgramMessagesTest, OnlyTheProgramsOwnLinksAreHandedToTheRunningOne) {
    fixture.start();
    for (const std::string url : {"https://example.com/", "file:///etc/passwd", "bexil://login-callback?code=x"}) {
        auto result = fixture.run({url});
        ASSERT_TRUE(result.status) << url;
        EXPECT_EQ(result.status->code, 1) << url;
        EXPECT_TRUE(result.lines.empty()) << url << ": " << joined(result.lines);
        EXPECT_EQ(result.errorText, "Not a Bexil sign-in link: bexil opens only com.bexil.macos: links\n") << url;
    }
    auto own = fixture.run({"com.bexil.macos://login-callback?code=unknown-code"});
    ASSERT_TRUE(own.status);
    EXPECT_EQ(own.status->code, 0) << own.errorText;
    EXPECT_EQ(own.lines, std::vector<std::string>{"Handed to the running Bexil"});
}

TEST_F(ProgramMessagesTest, TheUsageTextsExplainTheOptions) {
    auto help = fixture.run({"--help"});
    ASSERT_TRUE(help.status);
    EXPECT_EQ(help.status->code, 0);
    auto text = joined(help.lines);
    for (const char* part :
         {"--pair", "--lan-address IPV4", "--lan-port PORT", "8642", "print a new pairing link", "sign in first"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " missing from:\n" << text;

    auto standin = RunningProgram::run(BEXIL_STANDIN_PROGRAM, {"--help"}, RunningProgram::inheritedVariables());
    ASSERT_TRUE(standin.status);
    EXPECT_EQ(standin.status->code, 0) << standin.errorText;
    EXPECT_TRUE(standin.errorText.empty()) << standin.errorText;
    ASSERT_FALSE(standin.lines.empty());
    EXPECT_TRUE(standin.lines[0].starts_with("usage: bexil-standin --backend-port P")) << standin.lines[0];
}

TEST_F(ProgramMessagesTest, TheStandinNamesAPortThatIsHeldAndWhatToDo) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto port = std::to_string(holder.local_endpoint().port());
    auto standin =
        RunningProgram::run(BEXIL_STANDIN_PROGRAM, {"--backend-port", port}, RunningProgram::inheritedVariables());
    ASSERT_TRUE(standin.status);
    EXPECT_EQ(standin.status->code, 1);
    EXPECT_EQ(standin.errorText, "bexil-standin: backend port " + port +
                                     " on 127.0.0.1 is in use by another program (an earlier stand-in or "
                                     "scripts/run still running?): stop it, or pick another port\n");
}

TEST_F(ProgramMessagesTest, ABackendThatCannotBeReachedIsNamedAndNothingReadsAsAuthenticated) {
    std::uint16_t closed = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
        closed = probe.local_endpoint().port();
    }
    // The same account's saved session, a bundle that names a backend nobody runs.
    auto bundle = fixture.root() / "unreachable";
    auto program =
        testing::writeTestBundle(bundle, BEXIL_PROGRAM, "http://127.0.0.1:" + std::to_string(closed),
                                 HeadlessDaemon::kAnonKey, "ws://127.0.0.1:" + std::to_string(closed) + "/ws");
    auto signIn =
        RunningProgram::run(program.string(), {"sign-in", "--email", HeadlessDaemon::kEmail}, fixture.environment(),
                            std::string(HeadlessDaemon::kPassword) + "\n", scaled(30s));
    ASSERT_TRUE(signIn.status);
    EXPECT_EQ(signIn.status->code, 1);
    EXPECT_EQ(signIn.errorText, "Sign-in failed: Could not connect to the server 127.0.0.1:" + std::to_string(closed) +
                                    ": Connection refused\n");

    RunningProgram daemon(program.string(), {"--headless", "--lan-port", "0"}, fixture.environment());
    daemon.closeInput();
    ASSERT_TRUE(daemon.waitForErrorText("registerMachine: FAILED", scaled(30s))) << daemon.errorText();
    EXPECT_EQ(daemon.errorText().find("registerMachine: authenticated"), std::string::npos) << daemon.errorText();
}

TEST_F(ProgramMessagesTest, TheConnectionCodeAsPrintedPairsAPhone) {
    auto daemon = start({"--headless", "--lan-port", "0", "--pair"}, fixture.environment());
    auto code = daemon->waitForLine("Connection code: ", scaled(30s));
    ASSERT_TRUE(code) << daemon->errorText();
    EXPECT_EQ(code->size(), 14u) << *code;
    EXPECT_EQ(code->find('-'), 4u) << *code;
    auto claimed = fixture.backend().send("POST", "/functions/v1/claim-machine",
                                          {{"apikey", HeadlessDaemon::kAnonKey},
                                           {"Authorization", "Bearer " + fixture.accessToken()},
                                           {"Content-Type", "application/json"}},
                                          boost::json::serialize(boost::json::object{{"connection_code", *code}}));
    EXPECT_EQ(claimed.status, 200) << claimed.body;
}

}  // namespace
}  // namespace bexil
