#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/Clock.hpp"

namespace bexil {

// The daemon's execution contexts: the main actor (one io_context run by one
// thread), the LAN server's (a few io_contexts, each run by one thread), a
// small pool whose strands serve the other actors, and a pool for slow or
// blocking work. Timers go through the injected clock, but for the lifetime
// of the sudo answer a shell holds, a plain timer on its reader.
class Runtime {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    struct Options {
        unsigned actorThreads = 2;
        unsigned blockingThreads = 4;
        unsigned lanThreads = 2;
    };

    explicit Runtime(Clock& clock) : Runtime(clock, Options{}) {}
    Runtime(Clock& clock, Options options);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Clock& clock() noexcept { return clock_; }

    boost::asio::io_context& mainContext() noexcept { return main_; }
    boost::asio::any_io_executor mainExecutor() { return main_.get_executor(); }

    boost::asio::io_context& actorContext() noexcept { return actors_; }
    // A new strand for one actor's state.
    Strand makeStrand() { return boost::asio::make_strand(actors_); }

    // The LAN server's contexts, each run by one thread of its own: a
    // phone's request wakes the thread that reads it and no other, where
    // two threads on one context hand its reactor to each other on every
    // packet. The server runs on the first; its connections are spread over
    // all of them, so many busy phones still use several cores.
    boost::asio::io_context& lanContext() noexcept { return *lan_.front(); }
    std::vector<boost::asio::io_context::executor_type> lanExecutors();

    boost::asio::any_io_executor blockingExecutor() { return blocking_.get_executor(); }
    // The LAN sign-in's signature work has a thread of its own: slow work
    // that fills the blocking pool never holds up a phone's sign-in.
    boost::asio::any_io_executor signInExecutor() { return signIn_.get_executor(); }

    // Runs the main actor's thread and the actor pool until stop(). Tests that
    // drive the contexts themselves (poll, virtual time) do not call it.
    void start();
    // Lets the threads finish their current handlers and joins them.
    void stop();
    // Without threads: runs what is ready on the main actor, the LAN
    // server's and the actor pool's contexts; the number of handlers run.
    std::size_t poll();

    bool isStarted() const noexcept { return !threads_.empty(); }
    // True on the thread that runs the main actor (after start()).
    bool onMainThread() const noexcept { return mainThread_ == std::this_thread::get_id(); }

private:
    Clock& clock_;
    Options options_;
    // Declared in reverse order of teardown: the main actor's suspended
    // tasks (which may own the daemon) go first, while the actor strands
    // and the blocking pool the daemon's services hold are still there.
    boost::asio::thread_pool blocking_;
    boost::asio::thread_pool signIn_{1};
    boost::asio::io_context actors_;
    std::vector<std::unique_ptr<boost::asio::io_context>> lan_;
    boost::asio::io_context main_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mainWork_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> actorWork_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> lanWork_;
    std::vector<std::thread> threads_;
    std::thread::id mainThread_;
};

}  // namespace bexil
