#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/mobile/MobileTools.hpp"
#include "daemon/mobile/SimulatorController.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil::mobile {

// What tells the Expo and the Flutter runner apart.
struct AppRunnerProfile {
    std::string logPrefix;
    // Progress phase and percentage of one trimmed line.
    std::function<std::pair<std::string, int>(std::string_view line)> progressPhase;
    std::function<bool(std::string_view line)> isAppReady;
    // The message of a child that ended before the app was ready.
    std::function<std::string(int status)> earlyExitMessage;
    // Flutter quits on "q" through its standard input before any signal.
    bool quitsOnInput = false;
};

// The shared engine of the shell-launched app runners: one child at a time,
// its output turned into progress, readiness and early-exit reports. Its
// state lives on `strand()`; the runners call it from there. Every launch
// and every stop starts a new generation, so a stopped or older child's
// output and exit never touch a newer run.
class ShellAppRunner : public std::enable_shared_from_this<ShellAppRunner> {
public:
    ShellAppRunner(const MobileTools& tools, SendPacket sendPacket, LogCallback logMessage, AppRunnerProfile profile);

    const boost::asio::any_io_executor& strand() const noexcept { return strand_; }
    const SimulatorController& simulator() const noexcept { return simulator_; }
    const MobileTools& tools() const noexcept { return tools_; }

    // A new run begins: returns its ticket. A run whose ticket is no longer
    // the latest gives way to the newer one before it launches anything.
    std::uint64_t beginRun() { return ++latestRun_; }
    bool isLatestRun(std::uint64_t ticket) const { return ticket == latestRun_; }

    void setClient(std::string clientId) {
        clientId_ = std::move(clientId);
        didSignalComplete_ = false;
    }

    void log(const std::string& line) const;
    boost::asio::awaitable<void> send(WSPacket packet, std::string clientId);
    boost::asio::awaitable<void> sendProgress(std::string clientId, std::string output, std::string phase, int percent);
    boost::asio::awaitable<void> sendError(std::string clientId, std::string requestId, std::string message);
    // The given id, else the booted simulator, else the first available one
    // booted; nothing when the error has been sent.
    boost::asio::awaitable<std::optional<std::string>> ensureSimulator(std::string simulatorUDID, std::string clientId,
                                                                       std::string requestId);

    // Starts "zsh -i -c <commandLine>" in `folder`; false when it could not
    // start (the error has been sent with `launchFailure` + the reason + `launchHint`).
    boost::asio::awaitable<bool> launch(std::string clientId, std::string requestId, std::string folder,
                                        std::string commandLine, EnvironmentMap environment, std::string launchFailure,
                                        std::string launchHint);
    // Ends the current child and its process group; waits at most ~4 s.
    boost::asio::awaitable<void> stop();

private:
    struct OutputEvent {
        std::uint64_t generation;
        std::string clientId;
        std::string requestId;
        std::optional<std::string> text;   // a chunk of output, or
        std::optional<ExitStatus> status;  // the child's end
        // Let go once the chunk is handled: the child's pipes are read only
        // as fast as its lines are reported.
        SendReceipt receipt{};
    };

    void queue(OutputEvent event);
    boost::asio::awaitable<void> drain();
    boost::asio::awaitable<void> handleOutput(std::string text, std::string clientId);
    boost::asio::awaitable<void> handleTermination(std::string requestId, ExitStatus status);
    boost::asio::awaitable<bool> waitForExit(int steps);

    const MobileTools tools_;
    const SendPacket sendPacket_;
    const LogCallback logMessage_;
    const AppRunnerProfile profile_;
    boost::asio::any_io_executor strand_;
    SimulatorController simulator_;

    std::shared_ptr<ChildProcess> process_;
    std::optional<std::string> clientId_;
    bool didSignalComplete_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t latestRun_ = 0;
    std::deque<OutputEvent> events_;
    bool draining_ = false;
};

}  // namespace bexil::mobile
