#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "shared/util/Json.hpp"

namespace bexil::phone {

// The body of a "workspaces" insert; absent optionals are left out.
struct CreateWorkspaceRequest {
    std::string userId;
    std::string machineId;
    std::string name;
    std::optional<std::string> repoUrl;
    std::string localPath;
    std::string stack;
    std::string workspaceType;
    std::optional<std::string> devServerCommand;
    std::optional<std::string> streamUrl;
    std::optional<std::string> aiContext;
    std::optional<json::StringMap> config;

    boost::json::object toJson() const;
};

}  // namespace bexil::phone
