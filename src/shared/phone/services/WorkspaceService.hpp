#pragma once

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shared/account/BackendClient.hpp"
#include "shared/phone/services/CreateWorkspaceRequest.hpp"
#include "shared/phone/services/UpdateWorkspaceRequest.hpp"
#include "shared/protocol/Workspace.hpp"
#include "shared/util/ChangePublisher.hpp"

namespace bexil::phone {

// The user's rows of "workspaces", newest first, kept in step with the
// writes. Belongs to the main executor. The reload swallows its failures;
// the writes pass the backend client's error on and leave the list as it was.
class WorkspaceService {
public:
    WorkspaceService(boost::asio::any_io_executor mainExecutor, BackendClient& backend);

    const std::vector<Workspace>& workspaces() const noexcept { return workspaces_; }
    bool isLoading() const noexcept { return isLoading_; }
    ChangePublisher& objectWillChange() noexcept { return objectWillChange_; }

    boost::asio::awaitable<void> fetchWorkspaces();
    boost::asio::awaitable<Workspace> createWorkspace(CreateWorkspaceRequest request);
    // Then reloads the list.
    boost::asio::awaitable<void> updateWorkspace(Uuid id, UpdateWorkspaceRequest request);
    boost::asio::awaitable<void> deleteWorkspace(Uuid id);
    boost::asio::awaitable<void> updateAIContext(Uuid id, std::string aiContext);

private:
    boost::asio::awaitable<void> fetchOnMain();

    boost::asio::any_io_executor executor_;
    BackendClient& backend_;
    ChangePublisher objectWillChange_;
    std::vector<Workspace> workspaces_;
    bool isLoading_ = false;
};

}  // namespace bexil::phone
