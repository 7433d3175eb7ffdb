#include "daemon/permissions/PollingPermissionMonitor.hpp"

namespace bexil {

PollingPermissionMonitor::PollingPermissionMonitor(boost::asio::any_io_executor mainExecutor, Clock& clock,
                                                   std::function<BexilPermissions()> reader)
    : main_(std::move(mainExecutor)), clock_(clock), reader_(std::move(reader)) {}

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
}

void PollingPermissionMonitor::poll() {
    auto current = reader_();
    if (!lastKnown_ || *lastKnown_ != current) {
        auto previous = lastKnown_;
        lastKnown_ = current;
        if (onChange_) onChange_(previous, current);
    }
}

}  // namespace bexil
