#include "daemon/terminal/ChildRun.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/PrivateInput.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct RunState {
    explicit RunState(asio::any_io_executor executor) : done(std::move(executor), 1) {}
    std::string output;
    std::optional<ExitStatus> status;
    bool timedOut = false;
    DoneChannel done;
};

}  // namespace

asio::awaitable<ChildRunResult> runChild(ProcessLauncher& launcher, ProcessCommand command, ChildRunOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto state = std::make_shared<RunState>(executor);

    ProcessHandlers handlers;
    handlers.onStdout = [state](std::string_view chunk) { state->output.append(chunk); };
    handlers.onStderr = [](std::string_view) {};
    handlers.onExit = [state](const ExitStatus& status) {
        state->status = status;
        state->done.try_send(boost::system::error_code{});
    };
    std::shared_ptr<ChildProcess> child;
    try {
        child = launcher.launch(command, strand, std::move(handlers));
    } catch (...) {
        if (options.input) wipeSecret(*options.input);
        throw;
    }
    if (options.input) {
        child->write(*options.input);
        wipeSecret(*options.input);
        child->closeStdin();
    }
    std::unique_ptr<ScheduledTimer> timer;
    if (options.clock) {
        std::weak_ptr<ChildProcess> weak = child;
        timer = options.clock->schedule(strand, options.timeout, [weak, state] {
            auto running = weak.lock();
            if (running && running->isRunning() && running->signal(ProcessSignal::terminate)) state->timedOut = true;
        });
    }
    auto receive = state->done.async_receive(asio::use_awaitable);
    co_await std::move(receive);
    if (timer) timer->cancel();
    ChildRunResult result;
    result.output = std::move(state->output);
    result.status = *state->status;
    result.timedOut = state->timedOut;
    co_return result;
}

}  // namespace bexil::terminal
