#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/workspace/GitCommandRunner.hpp"

namespace bexil::workspace {

// The top of the repository that holds `folder` when it lies above
// `folder`: the workspace is then only a part of a larger repository, and
// an operation on the whole tree would reach files outside it. Nothing when
// `folder` is the top or is in no repository.
boost::asio::awaitable<std::optional<std::string>> repositoryTopAbove(GitCommandRunner& git, std::string folder);

// The refusal of an operation that cannot be kept to the workspace.
std::string outsideWorkspaceRefusal(const std::string& top);

}  // namespace bexil::workspace
