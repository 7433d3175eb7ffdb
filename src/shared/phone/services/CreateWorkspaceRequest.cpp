/*
 * Turns a workspace draft into the JSON object that WorkspaceService::createWorkspace inserts,
 * writing the plain string columns even when they are empty.
 */
#include "shared/phone/services/CreateWorkspaceRequest.hpp"

namespace bexil::phone {

boost::json::object CreateWorkspaceRequest::toJson() const {
    boost::json::object object{{"user_id", userId}, {"machine_id", machineId}, {"name", name}};
    json::putOptional(object, "repo_url", repoUrl);
    object["local_path"] = localPath;
    object["stack"] = stack;
    object["workspace_type"] = workspaceType;
    json::putOptional(object, "dev_server_command", devServerCommand);
    json::putOptional(object, "stream_url", streamUrl);
    json::putOptional(object, "ai_context", aiContext);
    // The test is for presence, not content, so an empty map still counts.
    if (config) object["config"] = json::toObject(*config);
    return object;
}

}  // namespace bexil::phone
