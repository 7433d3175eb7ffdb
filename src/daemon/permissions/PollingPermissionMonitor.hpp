#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/core/families/PermissionMonitor.hpp"
#include "platform/Clock.hpp"

namespace bexil {

// Reads the permissions through `reader` every 10 s and reports a reading
// when it is the first or differs from the last one. The reader runs on the
// blocking executor (its probes open X connections and sockets); readings
// are compared and reported on the main executor.
class PollingPermissionMonitor final : public PermissionMonitor {
public:
    static constexpr auto kPollInterval = std::chrono::seconds(10);

    PollingPermissionMonitor(boost::asio::any_io_executor mainExecutor, boost::asio::any_io_executor blockingExecutor,
                             Clock& clock, std::function<BexilPermissions()> reader);
    ~PollingPermissionMonitor() override;

    void setOnChange(OnChange onChange) override { onChange_ = std::move(onChange); }
    void start() override;
    void cancelPolling() override;
    boost::asio::awaitable<BexilPermissions> readCurrentPermissions() override;

    const std::optional<BexilPermissions>& lastKnown() const noexcept { return lastKnown_; }
    bool isPolling() const noexcept { return pollTask_ != nullptr; }

private:
    void poll();
    void record(BexilPermissions current);

    boost::asio::any_io_executor main_;
    boost::asio::any_io_executor blocking_;
    Clock& clock_;
    std::function<BexilPermissions()> reader_;
    OnChange onChange_;
    std::optional<BexilPermissions> lastKnown_;
    std::unique_ptr<ScheduledTimer> pollTask_;
    // A reading still out when the poll is cancelled reports nothing.
    std::uint64_t pollGeneration_ = 0;
    // The poll whose reading is out, if any.
    std::optional<std::uint64_t> readingFor_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace bexil
