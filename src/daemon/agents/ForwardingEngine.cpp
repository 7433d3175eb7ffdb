#include "daemon/agents/ForwardingEngine.hpp"

#include <functional>
#include <utility>

namespace bexil::agents {

// Every piece of work is named before it is awaited and owns what it
// carries: a capturing lambda built inside a co_await expression is
// destroyed twice by g++ 12.

ForwardingEngine::ForwardingEngine(boost::asio::any_io_executor executor) : EngineActor(std::move(executor)) {}

boost::asio::awaitable<void> ForwardingEngine::setCallbacks(OutputHandler onOutput, CompleteHandler onComplete) {
    std::function<void()> work = [this, onOutput = std::move(onOutput), onComplete = std::move(onComplete)]() mutable {
        onOutput_ = std::move(onOutput);
        onComplete_ = std::move(onComplete);
    };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::setAskUserHandler(AskUserHandler onAskUser) {
    std::function<void()> work = [this, onAskUser = std::move(onAskUser)]() mutable {
        onAskUser_ = std::move(onAskUser);
        askUserHandlerSet();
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
    std::function<void()> work = [this] { startNow(); };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::sendMessage(std::string text) {
    std::function<void()> work = [this, text = std::move(text)] { sendMessageNow(text); };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::respondToQuestion(std::string answer) {
    std::function<void()> work = [this, answer = std::move(answer)] { respondToQuestionNow(answer); };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::interrupt() {
    std::function<void()> work = [this] { interruptNow(); };
    co_await onActor(work);
}

boost::asio::awaitable<void> ForwardingEngine::terminate() {
    std::function<void()> work = [this] { terminateNow(); };
    co_await onActor(work);
}

}  // namespace bexil::agents
