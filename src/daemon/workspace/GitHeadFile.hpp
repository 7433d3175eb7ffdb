#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bexil::workspace {

// What "git rev-parse --abbrev-ref HEAD" prints in `repositoryPath`, read
// from the repository's own files, which costs a few file reads where git
// costs a process. It answers only for the plain layout: a ".git" folder of
// the current user's, a HEAD naming a branch or a commit, loose or packed
// refs, and no other ref that shares the branch's short name. Anything
// else gives nothing, and git has to answer.
std::optional<std::string> readAbbreviatedHead(const std::string& repositoryPath);

// The repository at `repositoryPath` where it is in the plain layout the
// readers here answer for, with the files they read: the layout is checked
// once for every question asked of it. Nothing otherwise.
struct PlainRepository {
    std::string gitDir;
    std::string head;
    std::string config;  // empty where there is none
};
std::optional<PlainRepository> openPlainRepository(const std::string& repositoryPath);
std::optional<std::string> readAbbreviatedHead(const PlainRepository& repository);

// What "git config --get `key`" finds in `repositoryPath` with no HOME in
// the environment: the value in the system file (its text is
// `systemConfig`), overridden by the repository's own. Known only for the
// plain layout and config files the reader understands.
struct GitConfigAnswer {
    bool known = false;
    std::optional<std::string> value;  // none: the key is not set
};
GitConfigAnswer readConfigValue(const std::string& repositoryPath, std::string_view systemConfig, std::string_view key);
GitConfigAnswer readConfigValue(const PlainRepository& repository, std::string_view systemConfig, std::string_view key);

// The text of git's system config file: empty where there is none, nothing
// where it cannot be read as git would.
std::optional<std::string> readSystemGitConfig(const std::string& path);

}  // namespace bexil::workspace
