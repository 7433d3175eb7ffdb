#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/LoopbackHttpClient.hpp"
#include "support/standin/StandinRelayPeer.hpp"

extern char** environ;

namespace bexil::testing {
namespace {

using namespace std::chrono_literals;

// The stand-in program as a child process with its standard output on a pipe.
class StandinProcess {
public:
    explicit StandinProcess(std::vector<std::string> arguments) {
        const char* binaryDir = std::getenv("BEXIL_BINARY_DIR");
        std::string program = std::string(binaryDir ? binaryDir : BEXIL_BINARY_DIR) + "/bexil-standin";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        readEnd_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv{program.data()};
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }

    ~StandinProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (readEnd_ >= 0) ::close(readEnd_);
    }

    bool started() const { return pid_ > 0; }

    // The next line of output, or nothing at the deadline or end of output.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = buffered_.find('\n'); end != std::string::npos) {
                auto line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd ready{readEnd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[256];
            auto n = ::read(readEnd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status once it has exited within the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10'000);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int readEnd_ = -1;
    std::string buffered_;
};

std::uint16_t portIn(const std::string& line, const std::string& what) {
    std::smatch match;
    if (!std::regex_match(line, match, std::regex(what + " listening on 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(match[1]));
}

TEST(StandinRelayExecutable, ServesBackendAndRelayAndStopsOnSignals) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        StandinProcess standin({"--backend-port", "0", "--relay-port", "0"});
        ASSERT_TRUE(standin.started());
        auto backendLine = standin.readLine();
        ASSERT_TRUE(backendLine);
        auto backendPort = portIn(*backendLine, "backend");
        ASSERT_NE(backendPort, 0) << *backendLine;
        auto relayLine = standin.readLine();
        ASSERT_TRUE(relayLine);
        auto relayPort = portIn(*relayLine, "relay");
        ASSERT_NE(relayPort, 0) << *relayLine;
        EXPECT_NE(relayPort, backendPort);

        // The relay asks the backend beside it: an unknown token is turned away.
        auto url = "ws://127.0.0.1:" + std::to_string(relayPort) + "/ws";
        auto phone = StandinRelayPeer::phone(url, "no-such-token");
        EXPECT_TRUE(phone->waitClosed());
        EXPECT_EQ(phone->closeCode(), 1008);
        StandinRelayPeer idle;  // still open when the signal comes
        ASSERT_TRUE(idle.connect(url));
        EXPECT_EQ(LoopbackHttpClient(backendPort).send("GET", "/auth/v1/user").status / 100, 4);

        standin.signal(signalNumber);
        EXPECT_EQ(standin.waitExit(), 0);
    }
}

TEST(StandinRelayExecutable, WithoutARelayPortServesTheBackendAlone) {
    StandinProcess standin({"--backend-port", "0"});
    ASSERT_TRUE(standin.started());
    auto backendLine = standin.readLine();
    ASSERT_TRUE(backendLine);
    EXPECT_NE(portIn(*backendLine, "backend"), 0);
    EXPECT_FALSE(standin.readLine(200ms));
    standin.signal(SIGTERM);
    EXPECT_EQ(standin.waitExit(), 0);
}

TEST(StandinRelayExecutable, ARelayPortInUseEndsTheProgram) {
    StandinProcess first({"--backend-port", "0", "--relay-port", "0"});
    ASSERT_TRUE(first.readLine());
    auto relayLine = first.readLine();
    ASSERT_TRUE(relayLine);
    auto taken = std::to_string(portIn(*relayLine, "relay"));

    StandinProcess second({"--backend-port", "0", "--relay-port", taken});
    ASSERT_TRUE(second.readLine());  // the backend line
    EXPECT_EQ(second.waitExit(), 1);
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(), 0);
}

}  // namespace
}  // namespace bexil::testing
