#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/Clock.hpp"
#include "platform/HostEnvironment.hpp"

namespace bexil::agents {

// How long a turn may wait on a model API that keeps failing before its
// driver ends it: the agent CLIs retry on their own for minutes. The daemon's
// variable BEXIL_MODEL_RETRY_LIMIT (seconds) replaces the default.
class ModelRetryLimit {
public:
    static constexpr std::chrono::seconds kDefaultLimit{60};
    static constexpr const char* kVariable = "BEXIL_MODEL_RETRY_LIMIT";

    // No clock: real time.
    ModelRetryLimit(Clock* clock, const HostEnvironment& host);
    ~ModelRetryLimit();
    ModelRetryLimit(const ModelRetryLimit&) = delete;
    ModelRetryLimit& operator=(const ModelRetryLimit&) = delete;

    // Arms the bound unless it runs already; `expired` runs on `executor`
    // once it passes.
    void start(boost::asio::any_io_executor executor, std::function<void()> expired);
    void stop();
    bool running() const { return timer_ != nullptr; }
    std::chrono::seconds limit() const { return limit_; }
    // "60 s", for the failure text.
    std::string limitText() const { return std::to_string(limit_.count()) + " s"; }

private:
    std::unique_ptr<Clock> ownClock_;
    Clock* clock_;
    std::chrono::seconds limit_ = kDefaultLimit;
    std::unique_ptr<ScheduledTimer> timer_;
};

}  // namespace bexil::agents
