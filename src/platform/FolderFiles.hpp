#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace bexil {

// Every entry below `root` that is not a folder, as a path relative to
// `root`, in the order met. An entry whose name `skip` accepts is left out
// with everything beneath it; links are listed and never followed; an entry
// whose kind cannot be read counts as a file; a folder that cannot be listed
// contributes nothing. Blocking.
std::vector<std::string> listFilesBelow(const std::string& root,
                                        const std::function<bool(std::string_view name)>& skip);

// What a walk may look at, whoever decides the folder: at most `maxEntries`
// entries (files and folders), folders at most `maxDepth` levels below the
// root.
struct FolderWalkLimits {
    std::size_t maxEntries = std::numeric_limits<std::size_t>::max();
    std::size_t maxDepth = std::numeric_limits<std::size_t>::max();
};
struct FolderListing {
    std::vector<std::string> files;
    bool cut = false;  // a limit left entries unlooked at
};
// The same within `limits`, folders nearer the root first, so a walk that
// is cut still shows the top of the tree.
FolderListing listFilesBelow(const std::string& root, const std::function<bool(std::string_view name)>& skip,
                             const FolderWalkLimits& limits);

}  // namespace bexil
