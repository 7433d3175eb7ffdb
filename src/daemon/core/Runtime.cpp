#include "daemon/core/Runtime.hpp"

namespace bexil {

Runtime::Runtime(Clock& clock, Options options)
    : clock_(clock), options_(options), blocking_(std::max(1u, options.blockingThreads)) {}

Runtime::~Runtime() {
    stop();
    signIn_.join();
    blocking_.join();
}

void Runtime::start() {
    if (isStarted()) return;
    main_.restart();
    actors_.restart();
    lan_.restart();
    mainWork_.emplace(main_.get_executor());
    actorWork_.emplace(actors_.get_executor());
    lanWork_.emplace(lan_.get_executor());
    threads_.emplace_back([this] { main_.run(); });
    mainThread_ = threads_.front().get_id();
    threads_.emplace_back([this] { lan_.run(); });
    for (unsigned i = 0; i < std::max(1u, options_.actorThreads); ++i) threads_.emplace_back([this] { actors_.run(); });
}

void Runtime::stop() {
    mainWork_.reset();
    actorWork_.reset();
    lanWork_.reset();
    main_.stop();
    actors_.stop();
    lan_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    mainThread_ = {};
}

std::size_t Runtime::poll() {
    main_.restart();
    lan_.restart();
    actors_.restart();
    return main_.poll() + lan_.poll() + actors_.poll();
}

}  // namespace bexil
