#include "daemon/permissions/PollingPermissionMonitor.hpp"
#include "shared/util/RunOn.hpp"

#include <boost/asio/post.hpp>

namespace bexil {
namespace asio = boost::asio;

PollingPermissionMonitor::PollingPermissionMonitor(asio::any_io_executor mainExecutor,
                                                   asio::any_io_executor blockingExecutor, Clock& clock,
                                                   std::function<BexilPermissions()> reader)
    : main_(std::move(mainExecutor)),
      blocking_(std::move(blockingExecutor)),
      clock_(clock),
      reader_(std::move(reader)) {}

PollingPermissionMonitor::~PollingPermissionMonitor() { cancelPolling(); }

void PollingPermissionMonitor::start() {
    if (pollTask_) return;
    // The first reading comes at once; the timer handle stands for the
    // running poll until it is cancelled.
    pollTask_ = scheduleRepeating(clock_, main_, Clock::Duration::zero(), kPollInterval, [this] { poll(); });
}

void PollingPermissionMonitor::cancelPolling() {
    if (pollTask_) pollTask_->cancel();
    pollTask_.reset();
    ++pollGeneration_;
}

asio::awaitable<BexilPermissions> PollingPermissionMonitor::readCurrentPermissions() {
    auto reader = reader_;
    auto reading = runOn(blocking_, [reader] { return reader(); });
    co_return co_await std::move(reading);
}

void PollingPermissionMonitor::poll() {
    // A pass whose probes have not answered yet is not doubled.
    if (readingFor_ == pollGeneration_) return;
    readingFor_ = pollGeneration_;
    std::weak_ptr<char> alive = alive_;
    asio::post(blocking_, [this, alive, reader = reader_, main = main_, generation = pollGeneration_] {
        auto current = reader();
        asio::post(main, [this, alive, generation, current] {
            // The monitor lives and dies on the main executor, so this check holds.
            if (alive.expired()) return;
            if (readingFor_ == generation) readingFor_.reset();
            if (generation == pollGeneration_) record(current);
        });
    });
}

void PollingPermissionMonitor::record(BexilPermissions current) {
    if (!lastKnown_ || *lastKnown_ != current) {
        auto previous = lastKnown_;
        lastKnown_ = current;
        if (onChange_) onChange_(previous, current);
    }
}

}  // namespace bexil
