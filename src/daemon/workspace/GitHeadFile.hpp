#pragma once

#include <optional>
#include <string>

namespace bexil::workspace {

// What "git rev-parse --abbrev-ref HEAD" prints in `repositoryPath`, read
// from the repository's own files, which costs a few file reads where git
// costs a process. It answers only for the plain layout: a ".git" folder of
// the current user's, a HEAD naming a branch or a commit, loose or packed
// refs, and no other ref that shares the branch's short name. Anything
// else gives nothing, and git has to answer.
std::optional<std::string> readAbbreviatedHead(const std::string& repositoryPath);

}  // namespace bexil::workspace
