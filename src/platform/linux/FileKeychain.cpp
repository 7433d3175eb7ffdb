/*
 * Keeps each secret as one file in a private folder and reports failures as KeychainError. Each
 * operation first passes through checkFolder, which verifies the folder or, for a store, creates
 * it, and then derives the file's path with itemPath, so one service and account lead to one file.
 * Writes go through writeFileAtomically, and temporary files left by an unfinished write are found
 * again by the prefix atomicTemporaryPrefix gives for the item's path. The folder path is the only
 * state; what is on disk is looked at anew in each call.
 */
#include "platform/linux/FileKeychain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/AtomicFile.hpp"
#include "platform/PathStatus.hpp"
#include "platform/XdgDataHome.hpp"
#include "shared/util/Hex.hpp"
#include "shared/util/Sha256.hpp"

namespace bexil {
namespace fs = std::filesystem;

namespace {

// Takes the reason from errno, so it fits only after a system call that failed. Failures that
// bring their own error_code or text throw KeychainError directly instead.
[[noreturn]] void fail(const std::string& what) { throw KeychainError(what + ": " + std::strerror(errno)); }

std::string folderText(const fs::path& folder) { return "The keychain folder " + folder.string(); }
std::string itemText(const fs::path& item) { return "The keychain item " + item.string(); }

// Looks only at the file type bits, so a caller that knows the type from an error code alone can
// pass S_IFLNK or S_IFDIR.
[[noreturn]] void refuseItem(const fs::path& item, mode_t mode) {
    if (S_ISDIR(mode)) throw KeychainError(itemText(item) + " is a folder, not a file");
    if (S_ISLNK(mode)) throw KeychainError(itemText(item) + " is a symbolic link, not a file");
    throw KeychainError(itemText(item) + " is not a regular file");
}

// Owns one descriptor and closes it on every way out, including a throw from fail. Copying is
// deleted because two owners would close the same number twice. A negative number owns nothing, so
// the result of open can be wrapped first and tested afterwards.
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

// Removing a file changes its folder, so it is the folder that must be synced for an unlink to
// outlast a crash.
void syncFolder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) fail(folderText(folder) + " could not be synced");
}

}  // namespace

FileKeychain::FileKeychain(fs::path folder) : folder_(std::move(folder)) {}

bool FileKeychain::checkFolder(bool create) const {
    struct stat st {};
    // lstat does not follow a link at the folder's path, so the S_ISDIR test below sees the link
    // itself and rejects it.
    if (::lstat(folder_.c_str(), &st) != 0) {
        // Only ENOENT counts as a missing folder. Any other error throws, so an unreadable
        // keychain is not mistaken for an empty one.
        if (errno != ENOENT) fail(folderText(folder_) + " could not be read");
        if (!create) return false;
        std::error_code ec;
        fs::create_directories(folder_, ec);
        if (ec) throw KeychainError(folderText(folder_) + " could not be created: " + ec.message());
        if (::lstat(folder_.c_str(), &st) != 0) fail(folderText(folder_) + " could not be read");
    }
    // A folder that is a link or belongs to someone else could hand our
    // secrets to another user.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw KeychainError(folderText(folder_) + " is not a folder of this user");
    // The mask takes in the set-id and sticky bits, so 01700 is corrected just as 0755 is. A
    // folder just created has a mode that depends on the umask and is narrowed here too.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0)
        fail(folderText(folder_) + " could not be made private");
    return true;
}

fs::path FileKeychain::itemPath(std::string_view service, std::string_view account) const {
    // Hex of both parts keeps every byte of outside text out of the path;
    // a digest takes over when the name would pass the file-name limit.
    std::string name = hexLower(asBytes(service)) + "_" + hexLower(asBytes(account));
    // Hex takes two digits a byte and the underscore one more: 99 bytes in both parts together
    // give 199 characters and keep the plain name, 100 give 201 and go to the digest.
    if (name.size() > 200) {
        // The length in front marks where the service ends: "ab" with "c" joins to "2:abc", "a"
        // with "bc" to "1:abc", so the two do not share a digest.
        std::string joined = std::to_string(service.size()) + ":" + std::string(service) + std::string(account);
        // "h" is no hex digit, so a digest name can never equal a plain one.
        name = "h" + hexLower(sha256(asBytes(joined)));
    }
    return folder_ / (name + ".item");
}

std::optional<Bytes> FileKeychain::read(std::string_view service, std::string_view account) {
    if (!checkFolder(false)) return std::nullopt;
    auto path = itemPath(service, account);
    // Non-blocking, so a pipe put in the item's place cannot hang the read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        // With O_NOFOLLOW, open reports a link in the item's place as ELOOP.
        if (errno == ELOOP) refuseItem(path, S_IFLNK);
        fail(itemText(path) + " could not be read");
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks apply to the very file read below even
    // if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) fail(itemText(path) + " could not be read");
    if (!S_ISREG(st.st_mode)) refuseItem(path, st.st_mode);
    // An item someone made readable to others is made private again.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        fail(itemText(path) + " could not be made private");
    Bytes data;
    // The size only saves reallocations; the loop reads until end of file, whatever the size was.
    data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[8192];
    for (;;) {
        auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(itemText(path) + " could not be read");
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

void FileKeychain::store(std::string_view service, std::string_view account, ByteView data) {
    checkFolder(true);
    auto path = itemPath(service, account);
    // Whatever a folder in the item's place holds is not ours to replace.
    struct stat st {};
    // A failed lstat, the normal case for a new item, is let through; the write reports its own
    // failure.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) refuseItem(path, st.st_mode);
    if (auto failure = writeFileAtomically(path, data, 0600))
        throw KeychainError(itemText(path) + " could not be written: " + *failure);
}

bool FileKeychain::remove(std::string_view service, std::string_view account) {
    if (!checkFolder(false)) return false;
    auto path = itemPath(service, account);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;
        // Linux answers unlink on a folder with EISDIR, so no look beforehand is needed.
        if (errno == EISDIR) refuseItem(path, S_IFDIR);
        fail(itemText(path) + " could not be removed");
    }
    // If this throws, the item is already gone from the folder although the caller sees an error.
    syncFolder(folder_);
    return true;
}

std::vector<fs::path> FileKeychain::leftoverPaths(std::string_view service, std::string_view account) const {
    std::vector<std::pair<std::int64_t, fs::path>> found;
    if (!checkFolder(false)) return {};
    auto prefix = atomicTemporaryPrefix(itemPath(service, account));
    std::error_code ec;
    // An error ends the loop without a throw, and what was found until then is still returned.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
        struct stat st {};
        // Only plain files of this user: anything else is never read.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Joins seconds and nanoseconds so that files of the same second still sort by age: 5 s
        // and 20 ns become 5000000020.
        found.emplace_back(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                           it->path());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> paths;
    for (auto& entry : found) paths.push_back(std::move(entry.second));
    return paths;
}

std::vector<Bytes> FileKeychain::leftovers(std::string_view service, std::string_view account) {
    std::vector<Bytes> data;
    for (const auto& path : leftoverPaths(service, account)) {
        // An item is small; anything larger is no item of ours.
        auto file = readSmallFile(path.string(), 1 << 20);
        // Files that cannot be read as such are passed over, so there may be fewer results than
        // paths.
        if (file.kind == PathKind::file) data.emplace_back(file.content.begin(), file.content.end());
    }
    return data;
}

void FileKeychain::discardLeftovers(std::string_view service, std::string_view account) {
    bool removed = false;
    // unlink stands left of the ||, so it runs for every path even once `removed` is true. One
    // sync after the loop then covers all removals.
    for (const auto& path : leftoverPaths(service, account)) removed = ::unlink(path.c_str()) == 0 || removed;
    if (removed) syncFolder(folder_);
}

std::optional<fs::path> defaultKeychainFolder(const std::function<std::optional<std::string>(const char*)>& getenv) {
    auto data = xdgDataHome(getenv);
    if (!data) return std::nullopt;
    return *data / "Bexil" / "keychain";
}

}  // namespace bexil
