#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/ChildProcess.hpp"
#include "platform/Clock.hpp"
#include "platform/ProcessLauncher.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil {

// How much of a child's output its reader holds: each chunk handed on
// comes with a receipt that stands for it until the reader lets it go
// (once the phone's socket has written it, the context store kept it, or a
// watcher has looked at it). Past `limit` held bytes the child's pipe is not
// read, so the child waits on it instead of the daemon's memory filling;
// below half the limit it is read again. ChildRunner makes one for every
// child it starts; no reader makes its own.
class OutputWindow : public std::enable_shared_from_this<OutputWindow> {
public:
    static constexpr std::size_t kDefaultLimit = 2 * 1024 * 1024;

    explicit OutputWindow(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // The child whose pipe is paced; before any chunk arrives.
    void attach(const std::shared_ptr<ChildProcess>& child);
    // A receipt for a chunk of `bytes` about to be handed on. Call it on
    // the child's executor, where its output arrives.
    SendReceipt take(std::size_t bytes);
    // Reads the pipe again whatever is held: for an owner that stops
    // handing output on.
    void open();

private:
    void pauseIfFull();
    std::shared_ptr<ChildProcess> attached();
    void released(std::size_t bytes);
    void resumeIfDrained();

    const std::size_t limit_;
    std::mutex childMutex_;  // the child is attached while its chunks may arrive
    std::weak_ptr<ChildProcess> child_;
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> paused_{false};
    std::atomic<bool> open_{false};
};

// The readers that let a chunk's receipt go as soon as they have it, so
// their child is not paced; each is bounded another way and says so where
// it lets go, with `letGo` and its reason from this list:
enum class Unpaced {
    // runChild: a run to its end keeps at most `maxOutputBytes` and reads
    // and drops the rest, so it never holds more than its cap.
    runToEnd,
    // A standard error kept only for the reason a failure gives: the
    // bounded tail of an agent CLI's, the first few bounded error lines of
    // a build's.
    stderrTail,
    // The wizard's one-question answer keeps at most one packet of text and
    // reads and drops the rest.
    oneAnswer,
    // A chunk thrown away whole (text that is not valid UTF-8, a noise line
    // of an agent CLI): nothing of it is kept.
    dropped,
};

// Lets a chunk's receipt go at once, for the reason named.
inline void letGo(SendReceipt& receipt, Unpaced) noexcept { receipt.reset(); }

// Starts every child the daemon runs, above the platform launcher: each
// leads a process group of its own, which is ended (SIGTERM, then SIGKILL
// after the grace) when its owner lets go of the child's handle and when
// the daemon quits. Every chunk of the child's output reaches its reader
// with a receipt from the child's own OutputWindow, so every reader is
// paced unless it says why not (`Unpaced`). The receipts go on to where the
// chunks end: shells and workspace shells (through TerminalSession), dev
// servers with their readiness and sudo-prompt watchers, agent CLIs,
// generic engines and the wizard's engines, builds and app runners. The
// OpenClaw gateway's streamed answer, read from its socket rather than a
// pipe, keeps the same pace through a ReceiptWindow.
class ChildRunner final : public ProcessLauncher {
public:
    static constexpr Clock::Duration kDefaultGrace = std::chrono::seconds(1);

    // Reads the child's pipes again whatever its readers still hold, from
    // now on: for an owner that stops handing output on (a shell being
    // ended). A child this runner did not start is left as it is.
    static void stopPacing(ChildProcess& child);

    ChildRunner(std::shared_ptr<ProcessLauncher> platform, Clock& clock, Clock::Duration grace = kDefaultGrace);
    ~ChildRunner() override;

    std::shared_ptr<ChildProcess> launch(const ProcessCommand& spec, boost::asio::any_io_executor owner,
                                         ProcessHandlers handlers) override;

    // Ends every group still running and returns once all are gone,
    // killing what is left after the grace; waits in place, since no timer
    // fires once the daemon winds down.
    void endAll();
    // Children whose group still runs.
    std::size_t running();

private:
    class Owned;

    std::vector<std::shared_ptr<ChildProcess>> live();

    std::shared_ptr<ProcessLauncher> platform_;
    Clock& clock_;
    const Clock::Duration grace_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<ChildProcess>> children_;  // the platform's handles
};

struct ChildRunOptions {
    // Written to standard input, which is then closed (the command's stdin
    // must be a pipe); wiped once handed on.
    std::optional<std::string> input;
    // Times the kill that follows a gentler end; none: the end is sent
    // alone.
    Clock* clock = nullptr;
    // None by default: a child runs as long as it runs. A caller that sets
    // one (a probe, a health check) names why where it does; with a clock,
    // `deadlineSignal` goes to the child's group once it has passed and the
    // child still runs, SIGKILL `endGrace` later.
    std::optional<Clock::Duration> deadline;
    ProcessSignal deadlineSignal = ProcessSignal::terminate;
    Clock::Duration endGrace = std::chrono::seconds(1);
    // A stop request ends the child's group the same way.
    std::stop_token stop = {};
    // What is kept of the output; the rest is read and dropped, or, with
    // `endAtOutputCap`, the child is ended once it is reached. Bounded by
    // default, since a run is read without pacing: far past any tool's
    // answer the daemon needs, well short of what a flood would grow.
    static constexpr std::size_t kDefaultMaxOutputBytes = 16 * 1024 * 1024;
    std::size_t maxOutputBytes = kDefaultMaxOutputBytes;
    bool endAtOutputCap = false;
    // Keeps the last `maxOutputBytes` instead of the first: where a
    // failure says why at its end (an install's error).
    bool keepLast = false;
    // Standard error is kept with the output when it is a pipe of its own;
    // otherwise read and dropped.
    bool keepStderr = false;
    // Where the pipes are read; none: the caller's executor.
    boost::asio::any_io_executor work = {};
};

struct ChildRunResult {
    bool started = false;  // false: a stop request came first
    std::string output;
    ExitStatus status;
    bool timedOut = false;   // the deadline signal was sent
    bool stopped = false;    // a stop request ended or prevented it
    bool outputCut = false;  // the output reached its cap

    bool succeeded() const noexcept { return status.exited && status.code == 0 && !timedOut && !stopped; }
};

// Runs a child to its end without blocking the caller, which resumes on
// its own executor. Throws LaunchError.
boost::asio::awaitable<ChildRunResult> runChild(ProcessLauncher& launcher, ProcessCommand command,
                                                ChildRunOptions options = {});

// The same for a caller on a thread that may block: returns once the child
// has ended.
ChildRunResult runChildAndWait(ProcessLauncher& launcher, ProcessCommand command, ChildRunOptions options = {});

}  // namespace bexil
