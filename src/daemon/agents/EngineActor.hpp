#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "shared/util/KeyedTurns.hpp"

namespace bexil::agents {

// The strand a driver's state lives on. Operations run there one whole
// operation at a time, in the order they were called, even when one of
// them leaves the strand to find its CLI on the blocking pool; the child's
// handlers run on the strand as they come. An exception thrown by an
// operation reaches its caller.
class EngineActor {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    // Finds the program an operation launches; blocks while it probes.
    using ProgramLookup = std::function<std::optional<std::string>()>;

    // Lookups run on `blockingExecutor`; none runs them on `executor`.
    explicit EngineActor(boost::asio::any_io_executor executor, boost::asio::any_io_executor blockingExecutor = {});

    const Strand& strand() const noexcept { return strand_; }

protected:
    // Runs `work` on the strand in its turn. Callers name the work first and
    // pass it by reference (see RunOn.hpp on g++ 12).
    boost::asio::awaitable<void> onActor(std::function<void()>& work);
    // An operation that launches a program: `prepare` runs on the strand and
    // gives the lookup to make (none: no lookup), the lookup runs on the
    // blocking pool, and `finish` gets its answer on the strand; all three
    // within the operation's turn.
    boost::asio::awaitable<void> onActor(std::function<ProgramLookup()>& prepare,
                                         std::function<void(std::optional<std::string>)>& finish);

    Strand strand_;
    const boost::asio::any_io_executor blocking_;

private:
    // On the strand: the operations take their turns one after another.
    KeyedTurns turns_;
};

}  // namespace bexil::agents
