#pragma once

#include <functional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bexil::agents {

// The strand a driver's state lives on. `onActor` runs a piece of work there
// and resumes the caller on its own executor; an exception thrown by the
// work reaches the caller.
class EngineActor {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    explicit EngineActor(boost::asio::any_io_executor executor) : strand_(boost::asio::make_strand(executor)) {}

    const Strand& strand() const noexcept { return strand_; }

protected:
    // Callers name the work first and pass it by reference: a capturing
    // lambda built inside a co_await expression is destroyed twice by g++ 12.
    boost::asio::awaitable<void> onActor(std::function<void()>& work) {
        auto task = runWork(std::move(work));
        co_await boost::asio::co_spawn(strand_, std::move(task), boost::asio::use_awaitable);
    }

    Strand strand_;

private:
    static boost::asio::awaitable<void> runWork(std::function<void()> work) {
        work();
        co_return;
    }
};

}  // namespace bexil::agents
