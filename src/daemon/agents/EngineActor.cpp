/*
 * Runs a driver's operations on its strand, one whole operation at a time. Each call wraps its
 * work in a coroutine that hops to the strand, takes the shared turn, does the work and gives the
 * turn back. The turn, not the strand alone, keeps operations apart, because a lookup suspends the
 * coroutine and frees the strand meanwhile. An exception is carried past the release before it
 * goes on to the caller.
 */
#include "daemon/agents/EngineActor.hpp"

#include <exception>

#include "shared/util/RunOn.hpp"

namespace bexil::agents {
namespace asio = boost::asio;

namespace {

// Every operation of a driver shares the one turn.
const std::string kOperations = "operations";

}  // namespace

EngineActor::EngineActor(asio::any_io_executor executor, asio::any_io_executor blockingExecutor)
    : strand_(asio::make_strand(executor)), blocking_(blockingExecutor ? blockingExecutor : executor) {}

asio::awaitable<void> EngineActor::onActor(std::function<void()>& work) {
    auto body = [this, &work]() -> asio::awaitable<void> {
        auto taking = turns_.acquire(kOperations);
        co_await std::move(taking);
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            // Kept rather than rethrown here, so that the release below runs first; a turn left
            // held would block every later operation.
            failure = std::current_exception();
        }
        turns_.release(kOperations);
        if (failure) std::rethrow_exception(failure);
    };
    auto op = runOn(strand_, std::move(body));
    co_await std::move(op);
}

asio::awaitable<void> EngineActor::onActor(std::function<ProgramLookup()>& prepare,
                                           std::function<void(std::optional<std::string>)>& finish) {
    auto body = [this, &prepare, &finish]() -> asio::awaitable<void> {
        auto taking = turns_.acquire(kOperations);
        co_await std::move(taking);
        std::exception_ptr failure;
        try {
            auto lookup = prepare();
            std::optional<std::string> program;
            if (lookup) {
                auto found = runOn(blocking_, std::move(lookup));
                // The strand is free during this wait, so child handlers can change the driver's
                // state between `prepare` and `finish`.
                program = co_await std::move(found);
            }
            // Also runs with an empty optional when there was no lookup or it found nothing;
            // skipped when `prepare` or the lookup throws.
            finish(std::move(program));
        } catch (...) {
            failure = std::current_exception();
        }
        turns_.release(kOperations);
        if (failure) std::rethrow_exception(failure);
    };
    auto op = runOn(strand_, std::move(body));
    co_await std::move(op);
}

}  // namespace bexil::agents
