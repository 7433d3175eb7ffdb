/*
 * Runs the bexil-standin program as a child process to check which ports it opens and how it ends.
 * Asking for port 0 lets the system pick a free one, and the tests read the real number from the
 * printed lines before connecting. A run then ends by a signal or by a start-up failure, told
 * apart by exit code.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/LoopbackHttpClient.hpp"
#include "support/RunningProgram.hpp"
#include "support/standin/StandinRelayPeer.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {
namespace {

using namespace std::chrono_literals;

// The stand-in program as a child process.
RunningProgram standinProcess(std::vector<std::string> arguments) {
    return RunningProgram(std::string(BEXIL_BINARY_DIR) + "/bexil-standin", std::move(arguments),
                          RunningProgram::inheritedVariables());
}

// The exit code once it has exited within the deadline.
std::optional<int> exitCode(RunningProgram& program) {
    auto status = program.waitForExit(10s);
    if (!status) return std::nullopt;
    // Adds 128 as shells do: a death by SIGTERM, signal 15, gives 143 and so can't pass for a
    // clean 0.
    return status->exited ? status->code : 128 + status->signal;
}

// The port of the "<what> listening on 127.0.0.1:PORT" line; 0 when none came.
std::uint16_t portOf(RunningProgram& program, const std::string& what,
                     std::chrono::milliseconds timeout = bexil::testing::scaled(10s)) {
    auto port = program.waitForLine(what + " listening on 127.0.0.1:", timeout);
    // Screens out empty or non-digit text, on which stoi would throw or stop early. Zero can mean
    // "none" because a listening socket has a real, non-zero port.
    if (!port || port->empty() || port->find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(*port));
}

TEST(StandinRelayExecutable, ServesBackendAndRelayAndStopsOnSignals) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        auto standin = standinProcess({"--backend-port", "0", "--relay-port", "0"});
        auto backendPort = portOf(standin, "backend");
        ASSERT_NE(backendPort, 0) << standin.errorText();
        auto relayPort = portOf(standin, "relay");
        ASSERT_NE(relayPort, 0) << standin.errorText();
        EXPECT_NE(relayPort, backendPort);
        // The backend's line comes first.
        EXPECT_TRUE(standin.outputLines().at(0).starts_with("backend listening on "));

        // The relay asks the backend beside it: an unknown token is turned away.
        auto url = "ws://127.0.0.1:" + std::to_string(relayPort) + "/ws";
        auto phone = StandinRelayPeer::phone(url, "no-such-token");
        EXPECT_TRUE(phone->waitClosed());
        EXPECT_EQ(phone->closeCode(), 1008);
        StandinRelayPeer idle;  // still open when the signal comes
        ASSERT_TRUE(idle.connect(url));
        // Integer division accepts the whole 4xx range: 401 / 100 is 4, whereas a failed
        // connection with status 0 gives 0.
        EXPECT_EQ(LoopbackHttpClient(backendPort).send("GET", "/auth/v1/user").status / 100, 4);

        standin.signal(signalNumber == SIGTERM ? ProcessSignal::terminate : ProcessSignal::interrupt);
        EXPECT_EQ(exitCode(standin), 0);
    }
}

TEST(StandinRelayExecutable, WithoutARelayPortServesTheBackendAlone) {
    auto standin = standinProcess({"--backend-port", "0"});
    EXPECT_NE(portOf(standin, "backend"), 0);
    // The line is expected not to come, so the test sits out this whole timeout; hence the short
    // one.
    EXPECT_EQ(portOf(standin, "relay", 200ms), 0);
    EXPECT_EQ(standin.outputLines().size(), 1u);
    standin.signal(ProcessSignal::terminate);
    EXPECT_EQ(exitCode(standin), 0);
}

TEST(StandinRelayExecutable, ARelayPortInUseEndsTheProgram) {
    auto first = standinProcess({"--backend-port", "0", "--relay-port", "0"});
    auto relayPort = portOf(first, "relay");
    ASSERT_NE(relayPort, 0);

    // The first program must stay alive here, since it holds the relay port. The second still
    // announces its backend before failing on the relay, so a backend line alone doesn't prove a
    // complete start.
    auto second = standinProcess({"--backend-port", "0", "--relay-port", std::to_string(relayPort)});
    EXPECT_NE(portOf(second, "backend"), 0);
    EXPECT_EQ(exitCode(second), 1);
    first.signal(ProcessSignal::terminate);
    EXPECT_EQ(exitCode(first), 0);
}

}  // namespace
}  // namespace bexil::testing
