#include "platform/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "shared/util/Hex.hpp"

namespace bexil {
namespace fs = std::filesystem;

namespace {

std::string reason(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

std::string atomicTemporaryPrefix(const fs::path& file) { return ".tmp-" + file.filename().string() + "."; }

std::optional<std::string> writeFileAtomically(const fs::path& file, ByteView data, unsigned mode) {
    const auto folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return std::string("the random source failed");
    auto temp = folder / (atomicTemporaryPrefix(file) + hexLower(ByteView(random, sizeof random)));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return reason("the temporary file could not be made");
    auto fail = [&](const char* step) {
        auto text = reason(step);
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::optional<std::string>(text);
    };
    // The mode given to open() passes through the umask; set it exactly.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("the mode could not be set");
    std::size_t done = 0;
    while (done < data.size()) {
        auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return fail("the data could not be written");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("the data could not be synced");
    int closing = std::exchange(fd, -1);
    if (::close(closing) != 0) return fail("the file could not be closed");
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail("the file could not be replaced");
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return reason("the folder could not be opened to sync");
    bool synced = ::fsync(dir) == 0;
    auto text = synced ? std::string() : reason("the folder could not be synced");
    ::close(dir);
    if (!synced) return text;
    return std::nullopt;
}

}  // namespace bexil
