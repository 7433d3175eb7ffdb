#include "platform/PathStatus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace bexil {
namespace {

PathKind kindOf(int rc, const struct stat& st) {
    if (rc != 0) return errno == ENOENT || errno == ENOTDIR ? PathKind::missing : PathKind::other;
    return S_ISDIR(st.st_mode) ? PathKind::folder : S_ISREG(st.st_mode) ? PathKind::file : PathKind::other;
}

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

FileVersion fileVersion(const std::string& path) {
    struct stat info {};
    FileVersion version;
    if (::stat(path.c_str(), &info) != 0) return version;
    version.exists = true;
    version.device = static_cast<std::uint64_t>(info.st_dev);
    version.inode = static_cast<std::uint64_t>(info.st_ino);
    version.mode = info.st_mode;
    version.owner = info.st_uid;
    if (!S_ISDIR(info.st_mode)) {
        version.size = static_cast<std::uint64_t>(info.st_size);
        version.modifiedNs = nanoseconds(info.st_mtim);
        version.changedNs = nanoseconds(info.st_ctim);
    }
    return version;
}

PathStatus pathStatus(const std::string& path, bool followLinks) {
    struct stat st {};
    int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    PathStatus status;
    status.kind = kindOf(rc, st);
    if (rc == 0) {
        status.size = static_cast<std::uint64_t>(st.st_size);
        status.ownedByThisUser = st.st_uid == ::geteuid();
    }
    return status;
}

bool isSearchableFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isWritableFolder(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

std::optional<std::string> makePrivateFolder(const std::string& parent, const std::string& prefix) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return pattern;
}

bool writeNewFile(const std::string& path, std::string_view bytes, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

SmallFile readSmallFile(const std::string& path, std::uint64_t limitBytes) {
    SmallFile found;
    PathStatus status = pathStatus(path, false);
    found.kind = status.kind;
    if (found.kind != PathKind::file) return found;
    if (status.size > limitBytes) return {PathKind::other, {}};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {PathKind::other, {}};
    const auto size = static_cast<std::size_t>(status.size);
    found.content.resize(size + 1);
    std::size_t got = 0;
    while (got < found.content.size()) {
        ssize_t n = ::read(fd, found.content.data() + got, found.content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) found.kind = PathKind::other;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > size) found.kind = PathKind::other;  // changing while read
    found.content.resize(got);
    return found;
}

}  // namespace bexil
