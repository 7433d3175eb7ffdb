/*
 * Keeps a map of unread counts per workspace that follows the backend. A refresh builds a new map
 * aside and publishes it only when the whole answer has been read. Marking a workspace read works
 * the other way round: the local entry goes first, the backend is told afterwards, and a failure
 * there leads back to the refresh.
 */
#include "shared/phone/services/NotificationBadgeService.hpp"

#include "shared/util/Json.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::phone {

namespace asio = boost::asio;

namespace {

// One row of the "get_unread_counts" answer.
struct UnreadCountRow {
    Uuid workspaceId;
    std::int64_t unreadCount = 0;

    static UnreadCountRow fromJson(const boost::json::value& value) {
        const auto& object = json::requireObject(value, "unread count");
        return {json::requireUuid(object, "workspace_id"), json::requireInt(object, "unread_count")};
    }
};

}  // namespace

NotificationBadgeService::NotificationBadgeService(asio::any_io_executor mainExecutor, BackendClient& backend,
                                                   Clock& clock)
    : executor_(std::move(mainExecutor)), backend_(backend), clock_(clock) {}

asio::awaitable<void> NotificationBadgeService::refreshUnreadCounts() {
    auto op = runOn(executor_, refreshOnMain());
    co_await std::move(op);
}

asio::awaitable<void> NotificationBadgeService::refreshOnMain() {
    std::map<Uuid, std::int64_t> counts;
    try {
        auto answer = co_await backend_.rpc("get_unread_counts");
        auto rows = BackendClient::decodeRows<UnreadCountRow>(answer);
        // Rows are assigned, not summed: if a workspace came twice with 3 and then 5, its count
        // would be 5.
        for (const auto& row : rows) counts[row.workspaceId] = row.unreadCount;
    } catch (const std::exception&) {
        co_return;
    }
    // The new map replaces the old one outright, so a workspace missing from the answer loses its
    // entry.
    publish(objectWillChange_, unreadCounts_, std::move(counts));
}

asio::awaitable<void> NotificationBadgeService::markWorkspaceRead(Uuid workspaceId) {
    auto op = runOn(executor_, [this, workspaceId]() -> asio::awaitable<void> {
        auto counts = unreadCounts_;
        // Erasing an id without an entry does nothing; the rows are still stamped below.
        counts.erase(workspaceId);
        publish(objectWillChange_, unreadCounts_, std::move(counts));
        // The outcome is carried out of the handler in a flag because co_await is not allowed
        // inside a catch block.
        bool stamped = true;
        try {
            // Limiting the update to rows whose "read_at" is null keeps the time of those that
            // were read earlier.
            std::vector<Filter> filters{Filter::eq("workspace_id", uuidUpper(workspaceId)),
                                        Filter::is("read_at", Filter::IsValue::null)};
            boost::json::object changes{{"read_at", formatBackendDate(clock_.wallNow())}};
            co_await backend_.update("push_notifications", std::move(changes), std::move(filters));
        } catch (const std::exception&) {
            stamped = false;
        }
        // The refresh brings the erased count back if the backend still reports it. If it fails
        // too, the entry stays erased.
        if (!stamped) co_await refreshOnMain();
    });
    co_await std::move(op);
}

}  // namespace bexil::phone
