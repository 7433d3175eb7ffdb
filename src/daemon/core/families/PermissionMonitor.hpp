#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/families/BexilPermissions.hpp"

namespace bexil {

// Watches that the permissions stay granted. Main actor.
class PermissionMonitor {
public:
    // (previous reading, absent for the first report; current reading)
    using OnChange = std::function<void(std::optional<BexilPermissions> previous, BexilPermissions current)>;

    virtual ~PermissionMonitor() = default;

    virtual void setOnChange(OnChange onChange) = 0;
    // Starts the 10 s poll unless it runs already.
    virtual void start() = 0;
    // Cancels and forgets the poll.
    virtual void cancelPolling() = 0;
    // The current permissions, read afresh without prompting the user; the
    // probes may block, so the reading is awaited.
    virtual boost::asio::awaitable<BexilPermissions> readCurrentPermissions() = 0;
};

}  // namespace bexil
