#include "platform/FileTreeWalker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/DirectoryEntry.hpp"

namespace bexil {

namespace {

// Reads each folder through its descriptor and each entry's attributes
// relative to it, so the kernel never walks the full path again.
class Walk {
public:
    Walk(const FileTreeFilter& filter, const std::function<void(const FileTreeEntry&)>& visit, std::size_t rootLength)
        : filter_(filter), visit_(visit), rootLength_(rootLength) {}

    // `path` holds the folder's path; it is restored on return.
    void folder(int fd, std::string& path) {
        const std::size_t length = path.size();
        forEachEntry(fd, [&](DIR* dir, const dirent& entry) {
            std::string_view name(entry.d_name);
            path.resize(length);
            path += '/';
            path += name;
            struct stat st {};
            bool haveStat = false;
            auto known = entryType(dir, entry, st, haveStat);
            if (!known) return;
            unsigned char type = *known;
            if (type == DT_DIR) {
                if (filter_.entersFolder && !filter_.entersFolder(std::string_view(path).substr(rootLength_ + 1)))
                    return;
                int child = ::openat(::dirfd(dir), entry.d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0) folder(child, path);
                return;
            }
            if (type != DT_REG && type != DT_LNK) return;
            if (filter_.takesFile && !filter_.takesFile(name)) return;
            if (type == DT_LNK || !haveStat) {
                // A link counts as the file it points to; a link to a folder is not entered.
                int flags = type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW;
                if (::fstatat(::dirfd(dir), entry.d_name, &st, flags) != 0 || !S_ISREG(st.st_mode)) return;
            }
            visit_({path, static_cast<std::int64_t>(st.st_size), modificationTime(st)});
        });
        path.resize(length);
    }

private:
    const FileTreeFilter& filter_;
    const std::function<void(const FileTreeEntry&)>& visit_;
    const std::size_t rootLength_;
};

}  // namespace

void walkFileTree(const std::string& root, const std::function<void(const FileTreeEntry&)>& visit) {
    walkFileTree(root, FileTreeFilter{}, visit);
}

void walkFileTree(const std::string& root, const FileTreeFilter& filter,
                  const std::function<void(const FileTreeEntry&)>& visit) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::string path = root;
    path.reserve(root.size() + 256);
    Walk(filter, visit, root.size()).folder(fd, path);
}

}  // namespace bexil
