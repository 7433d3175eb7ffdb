#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "platform/Clock.hpp"
#include "platform/ProcessLauncher.hpp"

namespace bexil::workspace {

// How one child run ended.
struct ProcessOutcome {
    std::optional<std::string> launchError;  // set when the child never started
    std::optional<ExitStatus> exit;
    std::string output;      // standard output (and standard error where it shares the pipe)
    bool timedOut = false;   // the deadline signal was sent
    bool stopped = false;    // a stop request ended or prevented it
    bool outputCut = false;  // the output reached its cap; the rest was not kept

    bool succeeded() const noexcept { return exit && exit->exited && exit->code == 0 && !timedOut && !stopped; }
};

struct ProcessLimits {
    // None by default: the user's work (git, installs, builds) runs as long
    // as it runs. A caller that sets one names why where it does.
    std::optional<Clock::Duration> deadline;
    // Sent to the child's whole process group (its helpers too) at the
    // deadline and on a stop request; SIGKILL follows after `grace`, so a
    // git ended this way removes its own lock files first.
    ProcessSignal signal = ProcessSignal::terminate;
    Clock::Duration grace = std::chrono::seconds(5);
    // What is kept of the output; the rest is read and dropped, or, with
    // `endAtOutputCap`, the child is ended with `signal` once it is reached.
    // Bounded by default, as every run is.
    std::size_t maxOutputBytes = ChildRunOptions::kDefaultMaxOutputBytes;
    bool endAtOutputCap = false;
    // Keeps the last `maxOutputBytes` instead of the first.
    bool keepLast = false;
};

// Runs a child to its end through runChild without blocking the caller: the
// child's pipes are read on `work` while the awaiting coroutine is
// suspended, and it resumes on its own executor with everything the child
// printed, standard error included.
class ProcessRunner {
public:
    ProcessRunner(ProcessLauncher& launcher, boost::asio::any_io_executor work, Clock& clock);

    boost::asio::awaitable<ProcessOutcome> run(ProcessCommand command, ProcessLimits limits, std::stop_token stop = {});

private:
    ProcessLauncher& launcher_;
    boost::asio::any_io_executor work_;
    Clock& clock_;
};

}  // namespace bexil::workspace
