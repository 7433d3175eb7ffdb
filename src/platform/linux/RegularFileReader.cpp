#include "platform/RegularFileReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace bexil {

RegularFileRead readRegularFile(const std::string& path, const std::function<bool(std::string_view chunk)>& sink,
                                std::size_t chunkBytes) {
    // Non-blocking open: a FIFO without a writer would otherwise hold the
    // thread until one appears.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return RegularFileRead::notFound;
        if (errno == EISDIR) return RegularFileRead::notRegular;
        return RegularFileRead::unreadable;
    }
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

}  // namespace bexil
