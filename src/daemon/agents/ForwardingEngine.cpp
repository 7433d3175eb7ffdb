/*
 * Turns each engine call into a function object and hands it to the actor, which runs it on the
 * strand in its turn. Calls that may launch the CLI pass two steps: one picks a lookup, the other
 * stores the lookup's answer and runs the driver's own member. The function objects are passed by
 * reference and live in the awaiting coroutine, which stays suspended until the actor is done with
 * them.
 */
#include "daemon/agents/ForwardingEngine.hpp"

#include <functional>
#include <utility>

namespace bexil::agents {

// Every piece of work is named before it is awaited (see RunOn.hpp).

ForwardingEngine::ForwardingEngine(boost::asio::any_io_executor executor, boost::asio::any_io_executor blockingExecutor)
    : EngineActor(std::move(executor), std::move(blockingExecutor)) {}

boost::asio::awaitable<void> ForwardingEngine::setCallbacks(OutputHandler onOutput, CompleteHandler onComplete) {
    // `mutable` lets the body move the handlers out of its captures; the work runs once, so
    // nothing reads them afterwards.
    std::function<void()> work = [this, onOutput = std::move(onOutput), onComplete = std::move(onComplete)]() mutable {
        onOutput_ = std::move(onOutput);
        onComplete_ = std::move(onComplete);
    };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::setAskUserHandler(AskUserHandler onAskUser) {
    std::function<void()> work = [this, onAskUser = std::move(onAskUser)]() mutable {
        onAskUser_ = std::move(onAskUser);
        // Called after the assignment, so an override already sees the new handler.
        askUserHandlerSet();
    };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::setFailureHandler(FailureHandler onFailure) {
    std::function<void()> work = [this, onFailure = std::move(onFailure)]() mutable {
        onFailure_ = std::move(onFailure);
    };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::setPacedOutputHandler(PacedOutputHandler onOutput) {
    std::function<void()> work = [this, onOutput = std::move(onOutput)]() mutable {
        onPacedOutput_ = std::move(onOutput);
    };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::setStatusUpdateHandler(StatusUpdateHandler handler) {
    std::function<void()> work = [this, handler = std::move(handler)]() mutable {
        onStatusUpdate_ = std::move(handler);
    };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::start() {
    // Asked when the turn comes, not when `start` is called, so the driver decides on the state
    // that earlier operations left.
    std::function<ProgramLookup()> prepare = [this] { return startLookup(); };
    std::function<void(std::optional<std::string>)> finish = [this](std::optional<std::string> program) {
        // Overwritten by each start, prompt and answer: without a lookup it becomes empty, and a
        // path from an earlier operation does not linger.
        program_ = std::move(program);
        startNow();
    };
    co_await onActor(prepare, finish);
}

boost::asio::awaitable<void> ForwardingEngine::sendMessage(std::string text) {
    std::function<ProgramLookup()> prepare = [this] { return promptLookup(); };
    // `text` is this coroutine's own parameter, so the reference holds until the await below ends.
    std::function<void(std::optional<std::string>)> finish = [this, &text](std::optional<std::string> program) {
        program_ = std::move(program);
        sendMessageNow(text);
    };
    co_await onActor(prepare, finish);
}

boost::asio::awaitable<void> ForwardingEngine::respondToQuestion(std::string answer) {
    std::function<ProgramLookup()> prepare = [this] { return promptLookup(); };
    std::function<void(std::optional<std::string>)> finish = [this, &answer](std::optional<std::string> program) {
        program_ = std::move(program);
        respondToQuestionNow(answer);
    };
    co_await onActor(prepare, finish);
}

boost::asio::awaitable<void> ForwardingEngine::interrupt() {
    // Waits its turn like the rest: an interrupt called during a start's lookup runs after
    // `startNow`.
    std::function<void()> work = [this] { interruptNow(); };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::terminate() {
    std::function<void()> work = [this] { terminateNow(); };
    co_await onActor(work);
}

}  // namespace bexil::agents
