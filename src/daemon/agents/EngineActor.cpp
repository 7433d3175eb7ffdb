#include "daemon/agents/EngineActor.hpp"

#include <exception>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/util/RunOn.hpp"

namespace bexil::agents {
namespace asio = boost::asio;

EngineActor::EngineActor(asio::any_io_executor executor, asio::any_io_executor blockingExecutor)
    : strand_(asio::make_strand(executor)), blocking_(blockingExecutor ? blockingExecutor : executor) {}

asio::awaitable<void> EngineActor::takeTurn() {
    if (!busy_) {
        busy_ = true;
        co_return;
    }
    // The gate opens when the turn before this one ends; busy_ stays set,
    // handed on.
    auto gate = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    waiting_.push_back(gate);
    boost::system::error_code ec;
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void EngineActor::endTurn() {
    if (waiting_.empty()) {
        busy_ = false;
        return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next->cancel();
}

asio::awaitable<void> EngineActor::onActor(std::function<void()>& work) {
    auto body = [this, &work]() -> asio::awaitable<void> {
        co_await takeTurn();
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        endTurn();
        if (failure) std::rethrow_exception(failure);
    };
    auto op = runOn(strand_, std::move(body));
    co_await std::move(op);
}

asio::awaitable<void> EngineActor::onActor(std::function<ProgramLookup()>& prepare,
                                           std::function<void(std::optional<std::string>)>& finish) {
    auto body = [this, &prepare, &finish]() -> asio::awaitable<void> {
        co_await takeTurn();
        std::exception_ptr failure;
        try {
            auto lookup = prepare();
            std::optional<std::string> program;
            if (lookup) {
                auto found = runOn(blocking_, std::move(lookup));
                program = co_await std::move(found);
            }
            finish(std::move(program));
        } catch (...) {
            failure = std::current_exception();
        }
        endTurn();
        if (failure) std::rethrow_exception(failure);
    };
    auto op = runOn(strand_, std::move(body));
    co_await std::move(op);
}

}  // namespace bexil::agents
