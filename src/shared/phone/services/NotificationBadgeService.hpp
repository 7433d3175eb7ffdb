#pragma once

#include <cstdint>
#include <map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/util/ChangePublisher.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil::phone {

// Unread push notifications per workspace, for the badges of the workspace
// list. Belongs to the main executor; neither operation throws.
class NotificationBadgeService {
public:
    NotificationBadgeService(boost::asio::any_io_executor mainExecutor, BackendClient& backend, Clock& clock);

    const std::map<Uuid, std::int64_t>& unreadCounts() const noexcept { return unreadCounts_; }
    ChangePublisher& objectWillChange() noexcept { return objectWillChange_; }

    // Replaces the map with the backend's counts; a failure keeps it.
    boost::asio::awaitable<void> refreshUnreadCounts();
    // The badge goes at once; the rows are stamped read, and a failed stamp
    // is followed by one refresh.
    boost::asio::awaitable<void> markWorkspaceRead(Uuid workspaceId);

private:
    boost::asio::awaitable<void> refreshOnMain();

    boost::asio::any_io_executor executor_;
    BackendClient& backend_;
    Clock& clock_;
    ChangePublisher objectWillChange_;
    std::map<Uuid, std::int64_t> unreadCounts_;
};

}  // namespace bexil::phone
