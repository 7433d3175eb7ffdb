/*
 * Starts, stops and hand-polls the execution contexts. Work guards keep idle contexts running
 * until stop() releases them, halts the contexts and joins their threads. The two thread pools run
 * from construction and are joined only by the destructor.
 */
#include "daemon/core/Runtime.hpp"

namespace bexil {

Runtime::Runtime(Clock& clock, Options options)
    : clock_(clock), options_(options), blocking_(std::max(1u, options.blockingThreads)) {
    for (unsigned i = 0; i < std::max(1u, options.lanThreads); ++i)
        lan_.push_back(std::make_unique<boost::asio::io_context>(1));
}

Runtime::~Runtime() {
    stop();
    signIn_.join();
    blocking_.join();
}

void Runtime::start() {
    if (isStarted()) return;
    // A stopped context's run() returns at once until restart() clears that state.
    main_.restart();
    actors_.restart();
    mainWork_.emplace(main_.get_executor());
    actorWork_.emplace(actors_.get_executor());
    threads_.emplace_back([this] { main_.run(); });
    // Holds only while the main actor's thread is the first one added.
    mainThread_ = threads_.front().get_id();
    for (auto& lan : lan_) {
        lan->restart();
        lanWork_.emplace_back(lan->get_executor());
        threads_.emplace_back([context = lan.get()] { context->run(); });
    }
    for (unsigned i = 0; i < std::max(1u, options_.actorThreads); ++i) threads_.emplace_back([this] { actors_.run(); });
}

void Runtime::stop() {
    mainWork_.reset();
    actorWork_.reset();
    lanWork_.clear();
    // Handlers still queued stay unrun in their context.
    main_.stop();
    actors_.stop();
    for (auto& lan : lan_) lan->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    mainThread_ = {};
}

std::vector<boost::asio::io_context::executor_type> Runtime::lanExecutors() {
    std::vector<boost::asio::io_context::executor_type> executors;
    for (auto& lan : lan_) executors.push_back(lan->get_executor());
    return executors;
}

std::size_t Runtime::poll() {
    // A poll that runs out of work leaves the context stopped, so each call restarts it first.
    main_.restart();
    actors_.restart();
    std::size_t ran = main_.poll();
    for (auto& lan : lan_) {
        lan->restart();
        ran += lan->poll();
    }
    return ran + actors_.poll();
}

}  // namespace bexil
