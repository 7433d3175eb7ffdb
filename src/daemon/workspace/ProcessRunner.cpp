#include "daemon/workspace/ProcessRunner.hpp"

#include "daemon/core/ChildRunner.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

ProcessRunner::ProcessRunner(ProcessLauncher& launcher, asio::any_io_executor work, Clock& clock)
    : launcher_(launcher), work_(std::move(work)), clock_(clock) {}

asio::awaitable<ProcessOutcome> ProcessRunner::run(ProcessCommand command, ProcessLimits limits, std::stop_token stop) {
    ChildRunOptions options;
    options.clock = &clock_;
    options.deadline = limits.deadline;
    options.deadlineSignal = limits.signal;
    options.endGrace = limits.grace;
    options.stop = std::move(stop);
    options.maxOutputBytes = limits.maxOutputBytes;
    options.endAtOutputCap = limits.endAtOutputCap;
    options.keepLast = limits.keepLast;
    options.keepStderr = true;
    options.work = work_;
    ProcessOutcome outcome;
    ChildRunResult result;
    try {
        auto running = runChild(launcher_, std::move(command), std::move(options));
        result = co_await std::move(running);
    } catch (const LaunchError& e) {
        outcome.launchError = e.what();
        co_return outcome;
    }
    outcome.stopped = result.stopped;
    if (result.started) outcome.exit = result.status;
    outcome.output = std::move(result.output);
    outcome.timedOut = result.timedOut;
    outcome.outputCut = result.outputCut;
    co_return outcome;
}

}  // namespace bexil::workspace
