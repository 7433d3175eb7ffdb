#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bexil {

// What is at a path. `other` covers a link that is not followed, devices,
// FIFOs, sockets and every error but absence.
enum class PathKind { missing, folder, file, other };

struct PathStatus {
    PathKind kind = PathKind::missing;
    std::uint64_t size = 0;
    bool ownedByThisUser = false;  // by the effective user
};

PathStatus pathStatus(const std::string& path, bool followLinks);

// What tells one version of a file from another without reading it: its
// identity, size, times of change, mode and owner. A missing path has a
// version too, so its appearance is a change. A folder counts by what it is
// (identity, mode, owner), not by its changing entries.
struct FileVersion {
    bool exists = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNs = 0, changedNs = 0;  // since the epoch
    std::uint32_t mode = 0, owner = 0;
    bool operator==(const FileVersion&) const = default;
};

// The version of what is at `path`, links followed.
FileVersion fileVersion(const std::string& path);

// True when `path` (links followed) is a folder this process may search.
bool isSearchableFolder(const std::string& path);

// True when this process may make and remove entries in the folder `path`.
bool isWritableFolder(const std::string& path);

// A new folder of this user's alone (0700) in `parent`, named `prefix` and a
// random suffix; nothing when it cannot be made.
std::optional<std::string> makePrivateFolder(const std::string& parent, const std::string& prefix);

// Writes `bytes` to a file made at `path` with `mode`; false when anything
// (a link included) is already there or a write fails.
bool writeNewFile(const std::string& path, std::string_view bytes, unsigned mode);

struct SmallFile {
    PathKind kind = PathKind::missing;
    std::string content;  // of a file
};

// The regular file at `path`, its final link not followed and opened
// without waiting on anything. A file over `limitBytes`, one that changes
// size while read, and read errors come back as `other`.
SmallFile readSmallFile(const std::string& path, std::uint64_t limitBytes);

}  // namespace bexil
