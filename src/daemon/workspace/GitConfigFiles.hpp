#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/PathStatus.hpp"
#include "platform/ProcessCommand.hpp"

namespace bexil::workspace {

// One entry of `git config -z --show-origin --get-regexp …`: where it was
// read ("file:<path>", "command line:", …), its key, and its value unless
// the key stands alone.
struct ConfigEntry {
    std::string origin;
    std::string key;
    std::optional<std::string> value;
};

// The entries of that listing; nothing when it is not in that form.
std::optional<std::vector<ConfigEntry>> parseConfigListing(std::string_view listing);

// Where git finds the repository of a work tree.
struct RepositoryPlaces {
    std::string top;
    std::string gitDir;
    std::string commonDir;
};

// The repository git opens in `folder` when `folder` is the top of a work
// tree with its own repository folder ".git" (not a link to one elsewhere,
// not a linked work tree): git's own test of a repository folder, a HEAD
// that names a branch or a commit, and folders for objects and refs.
// Nothing otherwise.
std::optional<RepositoryPlaces> repositoryAtTop(const std::string& folder);

// Every file whose change could change what git's config says for the
// repository: the system, global, repository and work-tree config files,
// the files that decide which repository `top` opens, and every file the
// include entries among `entries` name (followed or not). Nothing when
// that cannot be known: an include git resolves in a way not followed
// here, a condition not known here, or an environment that moves the
// config or the repository elsewhere.
std::optional<std::vector<std::string>> configInputs(const RepositoryPlaces& places,
                                                     const std::vector<ConfigEntry>& entries,
                                                     const EnvironmentMap& environment, const std::string& git);

// The states of a set of files, taken once and compared later.
class FileStates {
public:
    // The states of `paths` now; nothing when one of them changed at or
    // after `changedBefore` (nanoseconds since the epoch), so that a file
    // changed while git read it is never taken as known.
    static std::optional<FileStates> take(std::vector<std::string> paths, std::int64_t changedBefore);

    // True while every file is as it was taken.
    bool unchanged() const;

private:
    std::vector<std::pair<std::string, FileVersion>> files_;
};

}  // namespace bexil::workspace
