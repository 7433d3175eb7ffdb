/*
 * Lists the files below a folder as paths relative to it, level by level, within limits on depth
 * and number of entries. One loop works through a growing queue: files of the folder at hand go to
 * the result, its subfolders to the end of the queue. `cut` tells the caller that a limit left
 * something out; the overload without limits of its own returns the files alone.
 */
#include "platform/FolderFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/DirectoryEntry.hpp"

namespace bexil {

std::vector<std::string> listFilesBelow(const std::string& root,
                                        const std::function<bool(std::string_view name)>& skip) {
    return listFilesBelow(root, skip, FolderWalkLimits{}).files;
}

FolderListing listFilesBelow(const std::string& root, const std::function<bool(std::string_view name)>& skip,
                             const FolderWalkLimits& limits) {
    FolderListing listing;
    // Without O_NOFOLLOW, so the root itself may be a link, unlike the folders below it.
    int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return listing;
    // Folders waiting to be listed are kept by path, not by descriptor, so a
    // wide tree cannot run the process out of descriptors; the first met is
    // listed first.
    struct Pending {
        std::string relative;
        // The root has depth 0: with maxDepth 1 its subfolders are listed, but theirs, at depth 2,
        // are not.
        std::size_t depth;
    };
    std::vector<Pending> pending{{std::string(), 0}};
    std::size_t looked = 0;
    bool full = false;
    for (std::size_t next = 0; next < pending.size() && !full; ++next) {
        // Moved out because push_back below may reallocate `pending`, which would leave a
        // reference into it dangling.
        Pending folderToList = std::move(pending[next]);
        const std::string& relative = folderToList.relative;
        // The root is listed through a duplicate, as every later openat still needs rootFd.
        int fd = relative.empty() ? ::dup(rootFd)
                                  : ::openat(rootFd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        forEachEntry(fd, [&](DIR* folder, const dirent& entry) {
            std::string_view name = entry.d_name;
            if (full || skip(name)) return;
            // Tested before counting, so a tree with exactly maxEntries entries is not marked as
            // cut. Skipped names do not count.
            if (looked >= limits.maxEntries) {
                full = listing.cut = true;
                return;
            }
            ++looked;
            bool isFolder = isFolderEntry(folder, entry);
            std::string path;
            path.reserve(relative.size() + 1 + name.size());
            if (!relative.empty()) {
                path += relative;
                path += '/';
            }
            path += name;
            if (!isFolder) {
                listing.files.push_back(std::move(path));
            } else if (folderToList.depth + 1 > limits.maxDepth) {
                // Too deep to enter; its siblings are still listed.
                listing.cut = true;
            } else {
                pending.push_back({std::move(path), folderToList.depth + 1});
            }
        });
    }
    ::close(rootFd);
    return listing;
}

}  // namespace bexil
