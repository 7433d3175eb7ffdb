/*
 * Bounds a wait with a single timer: start arms it, and stop or its expiry clears it for another
 * start.
 */
#include "daemon/agents/ModelRetryLimit.hpp"

#include "daemon/agents/JsonRpcMessage.hpp"

namespace bexil::agents {

ModelRetryLimit::ModelRetryLimit(Clock* clock, const HostEnvironment& host)
    : ownClock_(clock ? nullptr : std::make_unique<SystemClock>()), clock_(clock ? clock : ownClock_.get()) {
    // "90" gives 90 seconds; "0", "-5" and "1m" leave the default.
    if (auto text = host.variable(kVariable))
        if (auto seconds = parseDecimalInteger(*text); seconds && *seconds > 0) limit_ = std::chrono::seconds(*seconds);
}

// The timer's callback holds this, so it must not outlive the object.
ModelRetryLimit::~ModelRetryLimit() { stop(); }

void ModelRetryLimit::start(boost::asio::any_io_executor executor, std::function<void()> expired) {
    if (timer_) return;
    timer_ = clock_->schedule(std::move(executor), limit_, [this, expired = std::move(expired)] {
        // Cleared first, so expired sees running() as false and may call start again.
        timer_.reset();
        expired();
    });
}

void ModelRetryLimit::stop() {
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
}

}  // namespace bexil::agents
