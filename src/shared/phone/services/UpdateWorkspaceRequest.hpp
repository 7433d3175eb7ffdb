/*
 * Describes a partial change to a workspace row, in which each field is optional so that "leave
 * alone" differs from "set to empty".
 */
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "shared/util/Json.hpp"

namespace bexil::phone {

// The body of a "workspaces" update: only the present columns change.
struct UpdateWorkspaceRequest {
    // An empty string is a present value and is sent.
    std::optional<std::string> name;
    std::optional<std::string> repoUrl;
    std::optional<std::string> localPath;
    std::optional<std::string> stack;
    std::optional<std::string> devServerCommand;
    std::optional<std::string> streamUrl;
    std::optional<std::string> aiContext;
    std::optional<std::string> status;
    std::optional<std::string> currentBranch;
    std::optional<json::StringMap> config;

    // Absent fields produce no key at all, not a null.
    boost::json::object toJson() const;
};

}  // namespace bexil::phone
