#pragma once

#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/agents/AIEngine.hpp"
#include "daemon/agents/EngineActor.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil::agents {

// The operations of AIEngine for a driver whose state lives on its strand:
// each operation hops there and runs the driver's matching `...Now` member,
// so those members touch the driver's state without further care. The
// callbacks a driver reports through live here as well, and are only read
// on the strand.
class ForwardingEngine : public AIEngine, public EngineActor {
public:
    explicit ForwardingEngine(boost::asio::any_io_executor executor,
                              boost::asio::any_io_executor blockingExecutor = {});

    boost::asio::awaitable<void> setCallbacks(OutputHandler onOutput, CompleteHandler onComplete) override;
    boost::asio::awaitable<void> setAskUserHandler(AskUserHandler onAskUser) override;
    boost::asio::awaitable<void> setFailureHandler(FailureHandler onFailure) override;
    boost::asio::awaitable<void> setPacedOutputHandler(PacedOutputHandler onOutput) override;
    // Installed by the session registry.
    boost::asio::awaitable<void> setStatusUpdateHandler(StatusUpdateHandler handler);

    // An exception thrown by `startNow` (the launch error) reaches the caller.
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> sendMessage(std::string text) override;
    boost::asio::awaitable<void> respondToQuestion(std::string answer) override;
    boost::asio::awaitable<void> interrupt() override;
    boost::asio::awaitable<void> terminate() override;

protected:
    // Each runs on the strand.
    virtual void startNow() = 0;
    virtual void sendMessageNow(const std::string& text) = 0;
    virtual void respondToQuestionNow(const std::string& answer) = 0;
    virtual void interruptNow() = 0;
    virtual void terminateNow() = 0;
    // Runs on the strand right after a new ask-user handler is in place.
    virtual void askUserHandlerSet() {}
    // The CLI lookup a start or a prompt makes before it runs (none: no
    // lookup). Asked on the strand; the lookup runs on the blocking pool and
    // may read only what never changes. Its answer is in `program_` when
    // the `...Now` member runs.
    virtual ProgramLookup startLookup() { return {}; }
    virtual ProgramLookup promptLookup() { return {}; }

    std::optional<std::string> program_;

    // Output to the phone; while a chunk of the child's output is in hand
    // (`withReceipt`), it carries that chunk's receipt.
    void emit(const std::string& text) const {
        if (chunkReceipt_ && onPacedOutput_)
            onPacedOutput_(text, chunkReceipt_);
        else if (onOutput_)
            onOutput_(text);
    }

    // Handles a chunk of the child's standard output with its receipt in
    // hand: the child's pipe is read only as fast as the phone takes what
    // the chunk becomes. On the strand, as the launcher's handlers run.
    template <class Handle>
    void withReceipt(SendReceipt receipt, Handle&& handle) {
        chunkReceipt_ = std::move(receipt);
        struct Release {
            SendReceipt& receipt;
            ~Release() { receipt.reset(); }
        } release{chunkReceipt_};
        handle();
    }

    // The failure, then the completion with the same text.
    void reportFailure(const std::string& reason) const {
        if (onFailure_) onFailure_(reason);
        if (onComplete_) onComplete_(reason);
    }

    OutputHandler onOutput_;
    PacedOutputHandler onPacedOutput_;
    CompleteHandler onComplete_;
    AskUserHandler onAskUser_;
    StatusUpdateHandler onStatusUpdate_;
    FailureHandler onFailure_;

private:
    SendReceipt chunkReceipt_;
};

}  // namespace bexil::agents
