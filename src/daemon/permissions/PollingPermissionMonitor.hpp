#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/core/families/PermissionMonitor.hpp"
#include "platform/Clock.hpp"

namespace bexil {

// Reads the permissions through `reader` every 10 s and reports a reading
// when it is the first or differs from the last one.
class PollingPermissionMonitor final : public PermissionMonitor {
public:
    static constexpr auto kPollInterval = std::chrono::seconds(10);

    PollingPermissionMonitor(boost::asio::any_io_executor mainExecutor, Clock& clock,
                             std::function<BexilPermissions()> reader);
    ~PollingPermissionMonitor() override;

    void setOnChange(OnChange onChange) override { onChange_ = std::move(onChange); }
    void start() override;
    void cancelPolling() override;
    BexilPermissions readCurrentPermissions() override { return reader_(); }

    const std::optional<BexilPermissions>& lastKnown() const noexcept { return lastKnown_; }
    bool isPolling() const noexcept { return pollTask_ != nullptr; }

private:
    void poll();

    boost::asio::any_io_executor main_;
    Clock& clock_;
    std::function<BexilPermissions()> reader_;
    OnChange onChange_;
    std::optional<BexilPermissions> lastKnown_;
    std::unique_ptr<ScheduledTimer> pollTask_;
};

}  // namespace bexil
