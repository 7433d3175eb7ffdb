/*
 * Builds the changes that WorkspaceService::updateWorkspace sends, testing each field for presence
 * alone; a request with nothing set yields an empty object.
 */
#include "shared/phone/services/UpdateWorkspaceRequest.hpp"

namespace bexil::phone {

boost::json::object UpdateWorkspaceRequest::toJson() const {
    boost::json::object object;
    json::putOptional(object, "name", name);
    json::putOptional(object, "repo_url", repoUrl);
    json::putOptional(object, "local_path", localPath);
    json::putOptional(object, "stack", stack);
    json::putOptional(object, "dev_server_command", devServerCommand);
    json::putOptional(object, "stream_url", streamUrl);
    json::putOptional(object, "ai_context", aiContext);
    json::putOptional(object, "status", status);
    json::putOptional(object, "current_branch", currentBranch);
    // A present map is sent as the complete "config" value, not as a difference from the stored
    // one.
    if (config) object["config"] = json::toObject(*config);
    return object;
}

}  // namespace bexil::phone
