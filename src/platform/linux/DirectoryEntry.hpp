#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "shared/util/DateFormats.hpp"

namespace bexil {

// An entry's type without following links: d_type where the file system
// fills it in, else one fstatat, whose result is left in `st` with
// `statted` set. Nothing for an entry that went away meanwhile.
inline std::optional<unsigned char> entryType(DIR* dir, const dirent& entry, struct stat& st, bool& statted) {
    statted = false;
    if (entry.d_type != DT_UNKNOWN) return entry.d_type;
    if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    statted = true;
    return S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : 0;
}

// Whether an entry is a folder itself (a link to one is not).
inline bool isFolderEntry(DIR* dir, const dirent& entry) {
    struct stat st {};
    bool statted = false;
    return entryType(dir, entry, st, statted) == DT_DIR;
}

// Calls `each(dir, entry)` for every entry of the folder open at `fd` but
// "." and "..". Takes the descriptor over and closes it, also when it is
// not a folder that can be read.
template <class Each>
void forEachEntry(int fd, Each&& each) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") each(dir, *entry);
    }
    ::closedir(dir);
}

inline Timestamp modificationTime(const struct stat& st) {
    using namespace std::chrono;
    return Timestamp(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace bexil
