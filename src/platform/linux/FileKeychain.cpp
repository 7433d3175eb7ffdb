#include "platform/linux/FileKeychain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/linux/XdgDataHome.hpp"
#include "shared/util/Hex.hpp"
#include "shared/util/Sha256.hpp"

namespace bexil {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw KeychainError(what + ": " + std::strerror(errno)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void syncFolder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) fail("The keychain folder could not be synced");
}

std::string randomSuffix() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw KeychainError("The random source failed.");
    return hexLower(ByteView(bytes, sizeof bytes));
}

}  // namespace

FileKeychain::FileKeychain(fs::path folder) : folder_(std::move(folder)) { ensureFolder(); }

void FileKeychain::ensureFolder() const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) throw KeychainError("The keychain folder could not be created: " + ec.message());
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0) fail("The keychain folder could not be read");
    // A folder that is a link or belongs to someone else could hand our
    // secrets to another user.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw KeychainError("The keychain folder is not a folder of this user.");
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0)
        fail("The keychain folder could not be made private");
}

fs::path FileKeychain::itemPath(std::string_view service, std::string_view account) const {
    // Hex of both parts keeps every byte of outside text out of the path;
    // a digest takes over when the name would pass the file-name limit.
    std::string name = hexLower(asBytes(service)) + "_" + hexLower(asBytes(account));
    if (name.size() > 200) {
        std::string joined = std::to_string(service.size()) + ":" + std::string(service) + std::string(account);
        name = "h" + hexLower(sha256(asBytes(joined)));
    }
    return folder_ / (name + ".item");
}

std::optional<Bytes> FileKeychain::read(std::string_view service, std::string_view account) {
    auto path = itemPath(service, account);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("The keychain item could not be read");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("The keychain item could not be read");
    if (!S_ISREG(st.st_mode)) throw KeychainError("The keychain item is not a file.");
    Bytes data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[8192];
    for (;;) {
        auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("The keychain item could not be read");
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

void FileKeychain::store(std::string_view service, std::string_view account, ByteView data) {
    ensureFolder();
    auto path = itemPath(service, account);
    auto temp = folder_ / (".tmp-" + randomSuffix());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) fail("The keychain item could not be written");
    auto discard = [&] { ::unlink(temp.c_str()); };
    // The mode given to open() passes through the umask; set it exactly.
    if (::fchmod(fd.get(), 0600) != 0) {
        discard();
        fail("The keychain item could not be written");
    }
    std::size_t written = 0;
    while (written < data.size()) {
        auto n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            discard();
            errno = saved;
            fail("The keychain item could not be written");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        int saved = errno;
        discard();
        errno = saved;
        fail("The keychain item could not be written");
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        discard();
        errno = saved;
        fail("The keychain item could not be written");
    }
    syncFolder(folder_);
}

bool FileKeychain::remove(std::string_view service, std::string_view account) {
    auto path = itemPath(service, account);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;
        fail("The keychain item could not be removed");
    }
    syncFolder(folder_);
    return true;
}

std::optional<fs::path> defaultKeychainFolder(const std::function<std::optional<std::string>(const char*)>& getenv) {
    auto data = xdgDataHome(getenv);
    if (!data) return std::nullopt;
    return *data / "Bexil" / "keychain";
}

}  // namespace bexil
