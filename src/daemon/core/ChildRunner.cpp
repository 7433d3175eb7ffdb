#include "daemon/core/ChildRunner.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/PrivateInput.hpp"
#include "platform/ProcessSignals.hpp"

namespace bexil {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- OutputWindow ----

void OutputWindow::attach(const std::shared_ptr<ChildProcess>& child) {
    {
        std::lock_guard lock(childMutex_);
        child_ = child;
    }
    // Chunks read before the child was known may already hold too much.
    asio::post(child->executor(), [self = shared_from_this()] { self->pauseIfFull(); });
}

void OutputWindow::pauseIfFull() {
    if (paused_ || open_ || held_ <= limit_) return;
    auto child = attached();
    if (!child) return;
    paused_ = true;
    child->pauseOutput();
    // Every receipt may have been let go while the pause was made.
    resumeIfDrained();
}

SendReceipt OutputWindow::take(std::size_t bytes) {
    held_ += bytes;
    std::weak_ptr<OutputWindow> weak = weak_from_this();
    // Never empty, so whoever carries it can tell it from no receipt.
    SendReceipt receipt(static_cast<void*>(this), [weak, bytes](void*) {
        if (auto self = weak.lock()) self->released(bytes);
    });
    pauseIfFull();
    return receipt;
}

void OutputWindow::open() {
    open_ = true;
    auto child = attached();
    if (!child) return;
    asio::post(child->executor(), [self = shared_from_this()] { self->resumeIfDrained(); });
}

void OutputWindow::released(std::size_t bytes) {
    held_ -= bytes;
    if (!paused_) return;
    if (auto child = attached())
        asio::post(child->executor(), [self = shared_from_this()] { self->resumeIfDrained(); });
}

void OutputWindow::resumeIfDrained() {
    // Half the window, so the pipe is not switched for every chunk.
    if (!paused_ || (!open_ && held_ > limit_ / 2)) return;
    paused_ = false;
    if (auto child = attached()) child->resumeOutput();
}

std::shared_ptr<ChildProcess> OutputWindow::attached() {
    std::lock_guard lock(childMutex_);
    return child_.lock();
}

// ---- ChildRunner ----

// The owner's handle: the platform's child, whose group goes with the
// handle, and the window that paces its output.
class ChildRunner::Owned final : public ChildProcess {
public:
    Owned(std::shared_ptr<ChildProcess> child, std::shared_ptr<OutputWindow> window, Clock& clock,
          Clock::Duration grace)
        : child_(std::move(child)), window_(std::move(window)), clock_(clock), grace_(grace) {}

    ~Owned() override {
        // Nobody takes the output any more; a paused pipe would hold a
        // member in its write until the kill.
        window_->open();
        if (!child_->signalGroup(ProcessSignal::terminate)) return;
        asio::post(child_->executor(), [child = child_] { child->resumeOutput(); });
        sendSignalsWithGrace(child_, clock_, {{grace_, ProcessSignal::kill}}, true);
    }

    void stopPacing() { window_->open(); }

    int pid() const override { return child_->pid(); }
    bool isRunning() const override { return child_->isRunning(); }
    std::optional<ExitStatus> exitStatus() const override { return child_->exitStatus(); }
    void write(std::string bytes) override { child_->write(std::move(bytes)); }
    void closeStdin() override { child_->closeStdin(); }
    bool signal(ProcessSignal signal) override { return child_->signal(signal); }
    bool signalGroup(ProcessSignal signal) override { return child_->signalGroup(signal); }
    void pauseOutput() override { child_->pauseOutput(); }
    void resumeOutput() override { child_->resumeOutput(); }
    asio::any_io_executor executor() const override { return child_->executor(); }

private:
    std::shared_ptr<ChildProcess> child_;
    std::shared_ptr<OutputWindow> window_;
    Clock& clock_;
    const Clock::Duration grace_;
};

ChildRunner::ChildRunner(std::shared_ptr<ProcessLauncher> platform, Clock& clock, Clock::Duration grace)
    : platform_(std::move(platform)), clock_(clock), grace_(grace) {}

ChildRunner::~ChildRunner() { endAll(); }

std::shared_ptr<ChildProcess> ChildRunner::launch(const ProcessCommand& spec, asio::any_io_executor owner,
                                                  ProcessHandlers handlers) {
    ProcessCommand command = spec;
    // A group of its own is what every end reaches; it also keeps a signal
    // to the group away from the daemon.
    command.newProcessGroup = true;
    // Both pipes share the window: a child is paced whichever it prints to.
    auto window = std::make_shared<OutputWindow>();
    auto paced = [&window](ProcessHandlers::Chunk& reader) {
        // A pipe nobody reads is read and dropped below: nothing is kept.
        if (!reader) return;
        reader = [window, reader = std::move(reader)](std::string_view chunk, SendReceipt) {
            reader(chunk, window->take(chunk.size()));
        };
    };
    paced(handlers.onStdout);
    paced(handlers.onStderr);
    auto child = platform_->launch(command, std::move(owner), std::move(handlers));
    window->attach(child);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](const std::weak_ptr<ChildProcess>& c) { return c.expired(); });
        children_.push_back(child);
    }
    return std::make_shared<Owned>(std::move(child), std::move(window), clock_, grace_);
}

void ChildRunner::stopPacing(ChildProcess& child) {
    if (auto* owned = dynamic_cast<Owned*>(&child)) owned->stopPacing();
}

std::vector<std::shared_ptr<ChildProcess>> ChildRunner::live() {
    std::vector<std::shared_ptr<ChildProcess>> found;
    std::lock_guard lock(mutex_);
    for (const auto& weak : children_)
        if (auto child = weak.lock(); child && child->signalGroup(ProcessSignal::probe)) found.push_back(child);
    return found;
}

std::size_t ChildRunner::running() { return live().size(); }

void ChildRunner::endAll() {
    auto children = live();
    if (children.empty()) return;
    for (const auto& child : children) {
        child->signalGroup(ProcessSignal::terminate);
        asio::post(child->executor(), [child] { child->resumeOutput(); });
    }
    auto alive = [&] {
        return std::any_of(children.begin(), children.end(),
                           [](const auto& c) { return c->signalGroup(ProcessSignal::probe); });
    };
    auto deadline = std::chrono::steady_clock::now() + grace_;
    while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    for (const auto& child : children) child->signalGroup(ProcessSignal::kill);
}

// ---- runChild ----

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One run; every member is touched on the run's strand only, and read by
// the caller once the done channel has spoken.
struct RunState : std::enable_shared_from_this<RunState> {
    RunState(asio::any_io_executor caller, asio::any_io_executor runStrand, ChildRunOptions runOptions)
        : strand(std::move(runStrand)), options(std::move(runOptions)), done(std::move(caller), 1) {}

    asio::any_io_executor strand;
    ChildRunOptions options;
    DoneChannel done;
    ChildRunResult result;
    std::exception_ptr launchError;
    std::shared_ptr<ChildProcess> child;
    std::unique_ptr<ScheduledTimer> deadline;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    bool finished = false;

    void end(ProcessSignal signal) {
        if (!child || finished) return;
        std::vector<SignalStep> steps{{Clock::Duration::zero(), signal}};
        if (signal != ProcessSignal::kill && options.clock) steps.push_back({options.endGrace, ProcessSignal::kill});
        if (options.clock) {
            sendSignalsWithGrace(child, *options.clock, std::move(steps), true);
        } else {
            child->signalGroup(signal);
        }
    }

    void keep(std::string_view chunk) {
        if (options.keepLast) {
            result.output.append(chunk);
            // Twice the cap before a trim, so the trims cost little.
            if (result.output.size() / 2 >= options.maxOutputBytes) trimToLast();
            return;
        }
        if (result.outputCut) return;
        std::size_t room = options.maxOutputBytes - result.output.size();
        if (chunk.size() <= room) {
            result.output.append(chunk);
            return;
        }
        result.output.append(chunk.substr(0, room));
        result.outputCut = true;
        if (options.endAtOutputCap) end(options.deadlineSignal);
    }

    void trimToLast() {
        if (result.output.size() <= options.maxOutputBytes) return;
        std::size_t drop = result.output.size() - options.maxOutputBytes;
        // Whole characters only: never start inside one.
        while (drop < result.output.size() && (static_cast<unsigned char>(result.output[drop]) & 0xC0) == 0x80) ++drop;
        result.output.erase(0, drop);
        result.outputCut = true;
    }

    void finish() {
        if (finished) return;
        finished = true;
        if (options.keepLast) trimToLast();
        deadline.reset();
        child.reset();
        done.try_send(boost::system::error_code{});
        // The stop callback goes last: it may be what is running right now
        // only through a post, never inline.
        onStop.reset();
    }

    void start(ProcessLauncher& launcher, const ProcessCommand& command) {
        if (options.stop.stop_requested()) {
            result.stopped = true;
            finish();
            return;
        }
        ProcessHandlers handlers;
        auto self = shared_from_this();
        auto keep = [self](std::string_view chunk, SendReceipt receipt) {
            letGo(receipt, Unpaced::runToEnd);
            self->keep(chunk);
        };
        handlers.onStdout = keep;
        if (options.keepStderr) handlers.onStderr = keep;
        handlers.onExit = [self](const ExitStatus& status) {
            self->result.status = status;
            self->finish();
        };
        try {
            child = launcher.launch(command, strand, std::move(handlers));
        } catch (...) {
            launchError = std::current_exception();
            if (options.input) wipeSecret(*options.input);
            finish();
            return;
        }
        result.started = true;
        if (options.input) {
            child->write(*options.input);
            wipeSecret(*options.input);
            child->closeStdin();
        }
        std::weak_ptr<RunState> weak = self;
        if (options.clock && options.deadline) {
            deadline = options.clock->schedule(strand, *options.deadline, [weak] {
                auto s = weak.lock();
                if (!s || s->finished) return;
                s->result.timedOut = true;
                s->end(s->options.deadlineSignal);
            });
        }
        if (options.stop.stop_possible()) {
            auto runStrand = strand;
            onStop.emplace(options.stop, std::function<void()>([weak, runStrand] {
                               asio::post(runStrand, [weak] {
                                   auto s = weak.lock();
                                   if (!s || s->finished) return;
                                   s->result.stopped = true;
                                   s->end(s->options.deadlineSignal);
                               });
                           }));
        }
    }
};

// The run with its pipes read on `runExecutor`, which hands them on one at
// a time.
asio::awaitable<ChildRunResult> runChildOn(ProcessLauncher& launcher, ProcessCommand command, ChildRunOptions options,
                                           asio::any_io_executor runExecutor) {
    auto caller = co_await asio::this_coro::executor;
    auto state = std::make_shared<RunState>(caller, runExecutor, std::move(options));
    asio::post(runExecutor, [state, &launcher, command = std::move(command)] { state->start(launcher, command); });
    auto receive = state->done.async_receive(asio::use_awaitable);
    co_await std::move(receive);
    if (state->launchError) std::rethrow_exception(state->launchError);
    co_return std::move(state->result);
}

}  // namespace

asio::awaitable<ChildRunResult> runChild(ProcessLauncher& launcher, ProcessCommand command, ChildRunOptions options) {
    asio::any_io_executor work = co_await asio::this_coro::executor;
    if (options.work) work = options.work;
    auto running = runChildOn(launcher, std::move(command), std::move(options), asio::make_strand(work));
    co_return co_await std::move(running);
}

ChildRunResult runChildAndWait(ProcessLauncher& launcher, ProcessCommand command, ChildRunOptions options) {
    // The run's own loop on this thread: the caller blocks as long as the
    // child lasts and no longer. Its one thread needs no strand, and none
    // that a timer still holds can outlive the loop.
    asio::io_context io;
    std::optional<ChildRunResult> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, runChildOn(launcher, std::move(command), std::move(options), io.get_executor()),
                   [&](std::exception_ptr error, ChildRunResult run) {
                       failure = error;
                       if (!error) result = std::move(run);
                       done = true;
                   });
    while (!done && io.run_one() > 0) {}
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace bexil
