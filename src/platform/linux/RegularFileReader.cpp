#include "platform/RegularFileReader.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace bexil {

namespace {

// Non-blocking open: a FIFO without a writer would otherwise hold the
// thread until one appears.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

RegularFileRead openFailure(int error) {
    if (error == ENOENT || error == ENOTDIR) return RegularFileRead::notFound;
    if (error == EISDIR) return RegularFileRead::notRegular;
    if (error == ELOOP || error == EXDEV) return RegularFileRead::notBeneath;
    return RegularFileRead::unreadable;
}

// Reads the open descriptor to its end and closes it.
RegularFileRead readOpenFile(int fd, const std::function<bool(std::string_view chunk)>& sink, std::size_t chunkBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return RegularFileRead::unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return RegularFileRead::notRegular;
    }
    std::vector<char> buffer(chunkBytes == 0 ? 1 : chunkBytes);
    RegularFileRead result = RegularFileRead::done;
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            result = RegularFileRead::unreadable;
            break;
        }
        if (n == 0) break;
        if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    }
    ::close(fd);
    return result;
}

// One name at a time, none of them followed when it is a link: for kernels
// without openat2. Returns the descriptor, or -1 with errno set.
int openStepByStep(int folder, const std::string& relative) {
    int current = ::dup(folder);
    if (current < 0) return -1;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = relative.find('/', start);
        bool last = slash == std::string::npos;
        std::string name = relative.substr(start, last ? std::string::npos : slash - start);
        start = last ? relative.size() : slash + 1;
        if (name == "..") {
            ::close(current);
            errno = EXDEV;
            return -1;
        }
        if ((name.empty() || name == ".") && !last) continue;
        const char* target = name.empty() ? "." : name.c_str();
        int next =
            ::openat(current, target, last ? kReadFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        if (next < 0) {
            // A link to a folder is refused as ENOTDIR by O_DIRECTORY.
            struct stat st {};
            if (error == ENOTDIR && ::fstatat(current, target, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                error = ELOOP;
        }
        ::close(current);
        if (next < 0) {
            errno = error;
            return -1;
        }
        if (last) return next;
        current = next;
    }
}

}  // namespace

RegularFileRead readRegularFile(const std::string& path, const std::function<bool(std::string_view chunk)>& sink,
                                std::size_t chunkBytes) {
    int fd = ::open(path.c_str(), kReadFlags);
    if (fd < 0) return openFailure(errno);
    return readOpenFile(fd, sink, chunkBytes);
}

RegularFileRead readRegularFileBeneath(const std::string& folder, const std::string& relative,
                                       const std::function<bool(std::string_view chunk)>& sink,
                                       std::size_t chunkBytes) {
    if (relative.empty() || relative.front() == '/') return RegularFileRead::notBeneath;
    int base = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return openFailure(errno);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kReadFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = openStepByStep(base, relative);
    int error = errno;
    ::close(base);
    if (fd < 0) return openFailure(error);
    return readOpenFile(fd, sink, chunkBytes);
}

}  // namespace bexil
