#include "daemon/workspace/ProcessRunner.hpp"

#include <functional>
#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bexil::workspace {
namespace asio = boost::asio;

namespace {

// One run's state; every member is touched on the run's strand only.
struct RunState : std::enable_shared_from_this<RunState> {
    asio::any_io_executor strand;
    ProcessLimits limits;
    std::function<void(ProcessOutcome)> complete;
    ProcessOutcome outcome;
    std::shared_ptr<ChildProcess> child;
    std::unique_ptr<ScheduledTimer> deadline;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    bool finished = false;

    void end(ProcessSignal signal) {
        if (!child || finished) return;
        if (!(limits.wholeGroup && child->signalGroup(signal))) child->signal(signal);
    }

    void keep(std::string_view chunk) {
        if (outcome.outputCut) return;
        std::string& output = outcome.output;
        std::size_t room = limits.maxOutputBytes - output.size();
        if (chunk.size() <= room) {
            output.append(chunk);
            return;
        }
        output.append(chunk.substr(0, room));
        outcome.outputCut = true;
        if (limits.endAtOutputCap) end(limits.signal);
    }

    void finish() {
        if (finished) return;
        finished = true;
        deadline.reset();
        child.reset();
        auto done = std::move(complete);
        done(std::move(outcome));
        // The stop callback goes last: it may be what is running right now
        // only through a post, never inline.
        onStop.reset();
    }
};

}  // namespace

ProcessRunner::ProcessRunner(ProcessLauncher& launcher, asio::any_io_executor work, Clock& clock)
    : launcher_(launcher), work_(std::move(work)), clock_(clock) {}

asio::awaitable<ProcessOutcome> ProcessRunner::run(ProcessCommand command, ProcessLimits limits, std::stop_token stop) {
    auto initiate = [this, command = std::move(command), limits, stop](auto handler) mutable {
        auto state = std::make_shared<RunState>();
        state->strand = asio::make_strand(work_);
        state->limits = limits;
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        state->complete = [shared](ProcessOutcome outcome) {
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex,
                       [shared, outcome = std::move(outcome)]() mutable { std::move (*shared)(std::move(outcome)); });
        };
        asio::post(state->strand, [this, state, command = std::move(command), stop]() mutable {
            if (stop.stop_requested()) {
                state->outcome.stopped = true;
                state->finish();
                return;
            }
            ProcessHandlers handlers;
            std::weak_ptr<RunState> weak = state;
            handlers.onStdout = [state](std::string_view chunk) { state->keep(chunk); };
            handlers.onStderr = [state](std::string_view chunk) { state->keep(chunk); };
            handlers.onExit = [state](const ExitStatus& status) {
                state->outcome.exit = status;
                state->finish();
            };
            try {
                state->child = launcher_.launch(command, state->strand, std::move(handlers));
            } catch (const LaunchError& e) {
                state->outcome.launchError = e.what();
                state->finish();
                return;
            }
            state->deadline = clock_.schedule(state->strand, state->limits.deadline, [weak] {
                auto s = weak.lock();
                if (!s || s->finished) return;
                s->outcome.timedOut = true;
                s->end(s->limits.signal);
            });
            if (stop.stop_possible()) {
                auto strand = state->strand;
                state->onStop.emplace(stop, std::function<void()>([weak, strand] {
                                          asio::post(strand, [weak] {
                                              auto s = weak.lock();
                                              if (!s || s->finished) return;
                                              s->outcome.stopped = true;
                                              s->end(s->limits.signal);
                                          });
                                      }));
            }
        });
    };
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(ProcessOutcome)>(std::move(initiate),
                                                                                              asio::use_awaitable);
    ProcessOutcome outcome = co_await std::move(waiting);
    co_return outcome;
}

}  // namespace bexil::workspace
