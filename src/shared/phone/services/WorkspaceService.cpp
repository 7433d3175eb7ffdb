/*
 * Keeps a local list of workspace rows and sends the writes that change them. Each operation runs
 * on the main executor, and a write waits for the backend before the list is touched, so an
 * exception leaves the list unchanged. Creating and deleting then edit a copy of the list and
 * publish it, while an update loads all rows again. Lists are replaced whole through publish,
 * never edited in place.
 */
#include "shared/phone/services/WorkspaceService.hpp"

#include "shared/util/RunOn.hpp"

namespace bexil::phone {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTable = "workspaces";

std::vector<Filter> byId(const Uuid& id) { return {Filter::eq("id", uuidUpper(id))}; }

}  // namespace

WorkspaceService::WorkspaceService(asio::any_io_executor mainExecutor, BackendClient& backend)
    : executor_(std::move(mainExecutor)), backend_(backend) {}

asio::awaitable<void> WorkspaceService::fetchWorkspaces() {
    auto op = runOn(executor_, fetchOnMain());
    co_await std::move(op);
}

// Shared by the public fetch and by updateWorkspace, which calls it directly because it already
// runs on the main executor.
asio::awaitable<void> WorkspaceService::fetchOnMain() {
    publish(objectWillChange_, isLoading_, true);
    try {
        SelectQuery query;
        query.order.push_back({"created_at", false, true});
        auto rows = co_await backend_.selectRows<Workspace>(kTable, std::move(query));
        publish(objectWillChange_, workspaces_, std::move(rows));
    } catch (const std::exception&) {
        // The list keeps what it held.
    }
    // Reached after success and failure alike, since the handler above lets nothing through.
    publish(objectWillChange_, isLoading_, false);
}

asio::awaitable<Workspace> WorkspaceService::createWorkspace(CreateWorkspaceRequest request) {
    auto op = runOn(executor_, [this, request = std::move(request)]() -> asio::awaitable<Workspace> {
        WriteOptions options;
        // The stored row is asked for in return, because the list and the caller need the columns
        // that the request does not hold, such as the id.
        options.returning = Returning::representation;
        options.single = true;
        auto stored = co_await backend_.insert(kTable, request.toJson(), options);
        // Decoding comes before the list is copied, so an unreadable answer throws with the list
        // as it was, even though the insert was accepted.
        auto workspace = BackendClient::decodeRow<Workspace>(stored);
        auto list = workspaces_;
        // The front is the place of the newest row, which matches the order of a fetch.
        list.insert(list.begin(), workspace);
        publish(objectWillChange_, workspaces_, std::move(list));
        co_return workspace;
    });
    co_return co_await std::move(op);
}

asio::awaitable<void> WorkspaceService::updateWorkspace(Uuid id, UpdateWorkspaceRequest request) {
    auto op = runOn(executor_, [this, id, request = std::move(request)]() -> asio::awaitable<void> {
        co_await backend_.update(kTable, request.toJson(), byId(id));
        // A failure of this reload is swallowed, so the caller sees a successful update while the
        // list still shows the old row.
        co_await fetchOnMain();
    });
    co_await std::move(op);
}

asio::awaitable<void> WorkspaceService::deleteWorkspace(Uuid id) {
    auto op = runOn(executor_, [this, id]() -> asio::awaitable<void> {
        co_await backend_.deleteRows(kTable, byId(id));
        // Copied after the wait, so changes published in the meantime are kept.
        auto list = workspaces_;
        std::erase_if(list, [&](const Workspace& w) { return w.id == id; });
        publish(objectWillChange_, workspaces_, std::move(list));
    });
    co_await std::move(op);
}

asio::awaitable<void> WorkspaceService::updateAIContext(Uuid id, std::string aiContext) {
    UpdateWorkspaceRequest request;
    // With one field set, the update leaves the other columns alone; the reload comes with
    // updateWorkspace.
    request.aiContext = std::move(aiContext);
    auto op = updateWorkspace(id, std::move(request));
    co_await std::move(op);
}

}  // namespace bexil::phone
