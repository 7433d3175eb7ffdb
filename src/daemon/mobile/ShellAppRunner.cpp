/*
 * Runs a command-line build tool as a child of an interactive shell and reports its output to one
 * client as progress, completion or error packets. The child's callbacks only queue events; a
 * single drain job on the strand handles them one by one. A generation number ties each event to
 * its launch, and both launch and stop raise it, so events of an earlier child are discarded.
 * Since sends and sleeps suspend, state read before one is checked again after it.
 */
#include "daemon/mobile/ShellAppRunner.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/mobile/AppRunnerText.hpp"
#include "daemon/core/ChildRunner.hpp"
#include "shared/util/Outcome.hpp"
#include "shared/util/UnicodeText.hpp"

namespace bexil::mobile {
namespace asio = boost::asio;

ShellAppRunner::ShellAppRunner(const MobileTools& tools, SendPacket sendPacket, LogCallback logMessage,
                               AppRunnerProfile profile)
    : tools_(tools),
      sendPacket_(std::move(sendPacket)),
      logMessage_(std::move(logMessage)),
      profile_(std::move(profile)),
      strand_(asio::make_strand(tools.actorExecutor)),
      simulator_(tools.launcher, tools.clock, tools.tools.xcrun, tools.host.variables) {}

void ShellAppRunner::log(const std::string& line) const {
    if (logMessage_) logMessage_(profile_.logPrefix + line);
}

asio::awaitable<void> ShellAppRunner::send(WSPacket packet, std::string clientId) {
    if (!sendPacket_) co_return;
    auto op = sendPacket_(std::move(packet), std::move(clientId));
    co_await std::move(op);
}

asio::awaitable<void> ShellAppRunner::sendProgress(std::string clientId, std::string output, std::string phase,
                                                   int percent) {
    auto op = send(WSPacket(WSAction::buildProgress, WSPacket::Payload{{"output", std::move(output)},
                                                                       {"phase", std::move(phase)},
                                                                       {"percent", std::to_string(percent)}}),
                   std::move(clientId));
    co_await std::move(op);
}

// The message goes to the log before the send, so it is recorded even when the packet reaches no
// client.
asio::awaitable<void> ShellAppRunner::sendError(std::string clientId, std::string requestId, std::string message) {
    log("Error: " + message);
    auto op = send(WSPacket(WSAction::buildError, WSPacket::Payload{{"message", message}}, std::move(requestId)),
                   std::move(clientId));
    co_await std::move(op);
}

// Picks the device in order: the one asked for, used as given without a check; one already booted;
// else the first available, which is booted here. When it returns nothing, the client has already
// been sent an error, so the caller need not send another.
asio::awaitable<std::optional<std::string>> ShellAppRunner::ensureSimulator(std::string simulatorUDID,
                                                                            std::string clientId,
                                                                            std::string requestId) {
    if (!simulatorUDID.empty()) co_return simulatorUDID;
    {
        auto lookup = simulator_.bootedDevice();
        auto booted = co_await std::move(lookup);
        if (booted) co_return booted;
    }
    auto listing = simulator_.availableDevices();
    auto devices = co_await std::move(listing);
    if (devices.empty()) {
        auto op = sendError(clientId, requestId, "No iOS Simulator available");
        co_await std::move(op);
        co_return std::nullopt;
    }
    auto udid = devices.front().udid;
    // The boot failure comes back as a value because co_await is not allowed inside a catch
    // handler, and reporting the failure has to be awaited.
    auto boot = outcomeOf([&] { return simulator_.bootIfNeeded(udid); });
    auto booted = co_await std::move(boot);
    if (booted.failure) {
        auto op = sendError(clientId, requestId, "Failed to boot simulator: " + *booted.failure);
        co_await std::move(op);
        co_return std::nullopt;
    }
    co_return udid;
}

// Starts the child and returns without waiting for it to end. False means it could not be started
// and the client has been told; a later failure of the tool arrives through onExit instead.
asio::awaitable<bool> ShellAppRunner::launch(std::string clientId, std::string requestId, std::string folder,
                                             std::string commandLine, EnvironmentMap environment,
                                             std::string launchFailure, std::string launchHint) {
    ProcessCommand cmd;
    cmd.executable = tools_.tools.zsh;
    // An interactive zsh reads the user's .zshrc, so PATH changes made there apply to the command.
    cmd.arguments = {"-i", "-c", std::move(commandLine)};
    cmd.environment = std::move(environment);
    cmd.workingDirectory = std::move(folder);
    // stop() writes "q" to a tool that quits on input, which needs a pipe; other tools get no
    // input at all.
    cmd.stdinMode = profile_.quitsOnInput ? StdioMode::pipe : StdioMode::null;
    // The child leads its own process group, so a stop reaches the tool's
    // helpers (bundler, Metro, the build) as well.
    cmd.newProcessGroup = true;

    // Raised before the launch, so events still queued from an earlier child no longer match and
    // drain skips them.
    auto generation = ++generation_;
    // A weak pointer, because this runner holds the child and a strong one in the child's handlers
    // could keep both alive in a circle.
    std::weak_ptr<ShellAppRunner> weak = weak_from_this();
    auto onChunk = [weak, generation, clientId](std::string_view chunk, SendReceipt receipt) {
        auto self = weak.lock();
        if (!self) return;
        // A chunk that is not whole UTF-8 on its own is dropped.
        if (!isValidUtf8(chunk)) {
            letGo(receipt, Unpaced::dropped);
            return;
        }
        // The receipt travels inside the event, so it is held until drain has dealt with the
        // chunk.
        self->queue({generation, clientId, {}, std::string(chunk), std::nullopt, std::move(receipt)});
    };
    ProcessHandlers handlers;
    handlers.onStdout = onChunk;
    handlers.onStderr = onChunk;
    handlers.onExit = [weak, generation, requestId](const ExitStatus& status) {
        // The exit goes through the same queue as the output, so text queued before it is reported
        // first.
        if (auto self = weak.lock()) self->queue({generation, {}, requestId, std::nullopt, status});
    };
    // Carried out of the catch block, where co_await is not allowed.
    std::optional<std::string> failure;
    try {
        process_ = tools_.launcher.launch(cmd, strand_, std::move(handlers));
    } catch (const LaunchError& e) {
        failure = e.what();
    }
    if (failure) {
        auto op = sendError(clientId, requestId, launchFailure + *failure + launchHint);
        co_await std::move(op);
        co_return false;
    }
    co_return true;
}

// Starts a drain job only when none is running. The flag has no lock, so this must be called on
// strand_, where the child's handlers and drain run.
void ShellAppRunner::queue(OutputEvent event) {
    events_.push_back(std::move(event));
    if (draining_) return;
    draining_ = true;
    // The captured pointer keeps the runner alive until drain returns.
    asio::co_spawn(
        strand_, [self = shared_from_this()]() { return self->drain(); }, asio::detached);
}

// One job at a time, in reading order, so lines and the exit report leave
// in the order the child wrote them.
asio::awaitable<void> ShellAppRunner::drain() {
    // Events that arrive while a handler is suspended are appended and picked up by this same
    // loop. Nothing suspends between finding the queue empty and clearing draining_, so no event
    // is left without a job.
    while (!events_.empty()) {
        auto event = std::move(events_.front());
        events_.pop_front();
        if (event.generation != generation_) continue;
        if (event.text) {
            auto op = handleOutput(std::move(*event.text), std::move(event.clientId));
            co_await std::move(op);
        } else if (event.status) {
            auto op = handleTermination(std::move(event.requestId), *event.status);
            co_await std::move(op);
        }
    }
    draining_ = false;
}

asio::awaitable<void> ShellAppRunner::handleOutput(std::string text, std::string clientId) {
    auto generation = generation_;
    for (auto& line : outputLines(text)) {
        // Each send suspends, and a stop or a new launch may happen meanwhile; the remaining lines
        // of the old chunk are then abandoned.
        if (generation != generation_) co_return;
        auto [phase, percent] = profile_.progressPhase(line);
        bool ready = !didSignalComplete_ && profile_.isAppReady(line);
        {
            auto op = sendProgress(clientId, line, std::move(phase), percent);
            co_await std::move(op);
        }
        // Tested again because the progress send suspended. The flag is set before the next send,
        // so a second ready line does not announce completion twice.
        if (ready && !didSignalComplete_ && generation == generation_) {
            didSignalComplete_ = true;
            auto op =
                send(WSPacket(WSAction::buildComplete, WSPacket::Payload{{"appBundleId", ""}, {"simulatorUDID", ""}}),
                     clientId);
            co_await std::move(op);
        }
    }
}

asio::awaitable<void> ShellAppRunner::handleTermination(std::string requestId, ExitStatus status) {
    // The tool is gone; what it left running in its group (a bundler,
    // Metro) ends with its run.
    if (process_ && tools_.processControl)
        tools_.processControl->signalProcessGroup(process_->pid(), ProcessSignal::kill);
    auto client = clientId_.value_or("");
    // Once completion was announced, an exit is the normal end of the run and sends no error;
    // before that, any exit counts as too early, whatever its status.
    if (didSignalComplete_) {
        process_.reset();
        co_return;
    }
    auto generation = generation_;
    auto op = sendError(client, requestId, profile_.earlyExitMessage(status.terminationStatus()));
    co_await std::move(op);
    // While the error was being sent, a new launch may have stored its own child in process_;
    // clearing it then would lose that child.
    if (generation == generation_) process_.reset();
}

// Polls every 100 ms, so 30 steps wait about 3 seconds at most, and returns whether the child has
// ended. The local copy keeps the wait on the same child even if process_ changes during a sleep.
asio::awaitable<bool> ShellAppRunner::waitForExit(int steps) {
    auto child = process_;
    for (int i = 0; i < steps && child->isRunning(); ++i) {
        try {
            auto pause = sleepFor(tools_.clock, std::chrono::milliseconds(100));
            co_await std::move(pause);
        } catch (const std::exception&) {
            // A cancelled sleep counts as a step.
        }
    }
    co_return !child->isRunning();
}

// Ends the child in growing steps and returns at once when none is running. A tool that quits on
// input gets "q" and about 3 seconds, then SIGTERM and about 1 second, then SIGKILL; other tools
// start at SIGTERM with about 3 seconds. The final SIGKILL is not waited for.
asio::awaitable<void> ShellAppRunner::stop() {
    if (!process_ || !process_->isRunning()) {
        process_.reset();
        co_return;
    }
    auto child = process_;
    // What the stopped child still prints or reports is no longer news.
    ++generation_;
    auto signal = [&child](ProcessSignal s) {
        // Falls back to the child alone when the group could not be signalled.
        if (!child->signalGroup(s)) child->signal(s);
    };
    if (profile_.quitsOnInput) {
        child->write("q\n");
        auto wait = waitForExit(30);
        if (!co_await std::move(wait)) {
            log("Flutter process didn't exit on `q`, sending SIGTERM");
            signal(ProcessSignal::terminate);
            auto again = waitForExit(10);
            if (!co_await std::move(again)) {
                log("Flutter still alive, sending SIGKILL");
                signal(ProcessSignal::kill);
            }
        }
    } else {
        signal(ProcessSignal::terminate);
        auto wait = waitForExit(30);
        if (!co_await std::move(wait)) {
            log("Process didn't exit on SIGTERM, sending SIGKILL");
            signal(ProcessSignal::kill);
        }
    }
    // Helpers that outlived the tool (a bundler, Metro) go with it: its
    // group is ours alone, since the child was made its leader.
    if (!child->isRunning() && tools_.processControl)
        tools_.processControl->signalProcessGroup(child->pid(), ProcessSignal::kill);
    // The waits above suspend, so process_ may hold another child by now; only the one stopped
    // here is cleared.
    if (process_ == child) process_.reset();
}

}  // namespace bexil::mobile
