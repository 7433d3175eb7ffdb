#include "platform/FolderFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/DirectoryEntry.hpp"

namespace bexil {

std::vector<std::string> listFilesBelow(const std::string& root,
                                        const std::function<bool(std::string_view name)>& skip) {
    std::vector<std::string> files;
    int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return files;
    // Folders waiting to be listed are kept by path, not by descriptor, so a
    // wide tree cannot run the process out of descriptors.
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        std::string relative = std::move(pending.back());
        pending.pop_back();
        int fd = relative.empty() ? ::dup(rootFd)
                                  : ::openat(rootFd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        forEachEntry(fd, [&](DIR* folder, const dirent& entry) {
            std::string_view name = entry.d_name;
            if (skip(name)) return;
            bool isFolder = isFolderEntry(folder, entry);
            std::string path;
            path.reserve(relative.size() + 1 + name.size());
            if (!relative.empty()) {
                path += relative;
                path += '/';
            }
            path += name;
            if (isFolder)
                pending.push_back(std::move(path));
            else
                files.push_back(std::move(path));
        });
    }
    ::close(rootFd);
    return files;
}

}  // namespace bexil
