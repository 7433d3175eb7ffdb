/*
 * Keeps user defaults in a map in memory and mirrors it to one JSON file. The constructor loads
 * the file once; after that getters answer from memory, and setters go through `set`, which
 * changes the map and writes the whole store. One mutex covers both the map and the result of the
 * last write. encode and decode are the two halves of the file format and must agree on how each
 * kind of value is written.
 */
#include "platform/linux/FileUserDefaults.hpp"

#include "platform/services/PlatformServices.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "platform/AtomicFile.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/Json.hpp"

namespace bexil {
namespace {

namespace fs = std::filesystem;

// Part of the file format: with another tag, decode would drop the byte values already stored.
constexpr std::string_view kDataTag = "data";

std::optional<std::string> readWholeFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file, as on the first start, leaves the store empty.
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read broken off by a signal is repeated, not taken for the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

UserDefaultsValues::Map decode(std::string_view text) {
    UserDefaultsValues::Map map;
    boost::system::error_code ec;
    auto root = boost::json::parse(text, ec);
    // Text that is not JSON, or whose top level is not an object, gives an empty map.
    if (ec || !root.is_object()) return map;
    for (const auto& [key, value] : root.get_object()) {
        std::string name(key);
        if (value.is_string()) {
            map.emplace(name, std::string(value.get_string()));
        } else if (value.is_bool()) {
            map.emplace(name, value.get_bool());
        } else if (value.is_int64()) {
            // Boost.JSON gives an integer too large for int64 as uint64 and a number with a
            // fraction as double; neither matches a branch here, so both are dropped.
            map.emplace(name, value.get_int64());
        } else if (value.is_object()) {
            const auto& obj = value.get_object();
            auto it = obj.find(kDataTag);
            // Bytes need an object with this one member and valid Base64: {"data": "AQI="} gives
            // the bytes 1 and 2. An object with a second member is dropped.
            if (obj.size() == 1 && it != obj.end() && it->value().is_string())
                if (auto bytes = base64Decode(it->value().get_string())) map.emplace(name, std::move(*bytes));
        }
        // Anything else was not written by this store and is dropped.
    }
    return map;
}

std::string encode(const UserDefaultsValues::Map& map) {
    boost::json::object root;
    for (const auto& [key, value] : map) {
        // `key` is captured under its own name because lambdas before C++20 cannot capture a
        // structured binding directly.
        std::visit(
            [&, &key = key](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // Base64 as a plain string would come back from decode as text, hence the wrapping
                // object.
                if constexpr (std::is_same_v<T, Bytes>)
                    root[key] = boost::json::object{{kDataTag, base64Encode(ByteView(v))}};
                else
                    root[key] = v;
            },
            value);
    }
    return boost::json::serialize(root);
}

// Creates each missing folder of the path with mode 0700.
bool makeFolders(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return true;
    // Parents come first: for "/a/b/c" with only "/a" present, the calls go up to "/a", then make
    // "b" and then "c". The root is its own parent, and that comparison ends the recursion there.
    if (folder.has_parent_path() && folder.parent_path() != folder && !makeFolders(folder.parent_path())) return false;
    // EEXIST can mean that another process was faster or that a file has the name; is_directory
    // tells the two apart.
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return fs::is_directory(folder, ec);
    return false;
}

// The store is written the way every kept file is, so a crash leaves the
// old store or the new one, never half.
bool writeAtomically(const fs::path& file, std::string_view text) {
    // A bare file name has no parent path and stands for a file in the current folder.
    const auto folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (!makeFolders(folder)) return false;
    // writeFileAtomically returns a value only on failure, so an empty result is success.
    return !writeFileAtomically(file, asBytes(text), 0600);
}

}  // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    // Fills the map without going through `set`, so loading never writes the file back.
    if (auto text = readWholeFile(file_)) values_.replaceAll(decode(*text));
}

std::optional<Bytes> FileUserDefaults::data(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.get<Bytes>(key);
}
void FileUserDefaults::setData(std::string_view key, ByteView value) { set(key, Bytes(value.begin(), value.end())); }
std::optional<std::string> FileUserDefaults::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.get<std::string>(key);
}
void FileUserDefaults::setString(std::string_view key, std::string_view value) { set(key, std::string(value)); }
std::optional<bool> FileUserDefaults::boolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.get<bool>(key);
}
// Names the variant's kind outright, so no conversion can store the value as another kind;
// setInteger does the same.
void FileUserDefaults::setBoolean(std::string_view key, bool value) {
    set(key, UserDefaultsValues::Value(std::in_place_type<bool>, value));
}
std::optional<std::int64_t> FileUserDefaults::integer(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.get<std::int64_t>(key);
}
void FileUserDefaults::setInteger(std::string_view key, std::int64_t value) {
    set(key, UserDefaultsValues::Value(std::in_place_type<std::int64_t>, value));
}

void FileUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    // Writes only if the map reports a removal; unlike `set`, it does not otherwise repeat a write
    // that failed earlier.
    if (values_.remove(key)) persistLocked();
}

bool FileUserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

// Also true before the first write.
bool FileUserDefaults::lastWriteSucceeded() const {
    std::lock_guard lock(mutex_);
    return lastWriteOk_;
}

void FileUserDefaults::set(std::string_view key, UserDefaultsValues::Value value) {
    // Held through the write to disk, so files are written in the order of the changes, and
    // getters wait meanwhile.
    std::lock_guard lock(mutex_);
    // An unchanged value still writes after a failed write, so the store
    // catches up on the disk.
    if (values_.set(key, std::move(value)) || !lastWriteOk_) persistLocked();
}

// The caller must hold mutex_, as this reads values_ and sets lastWriteOk_. It must not lock by
// itself: std::mutex is not recursive.
void FileUserDefaults::persistLocked() { lastWriteOk_ = writeAtomically(file_, encode(values_.all())); }

std::filesystem::path userDefaultsPath(std::optional<std::string_view> xdgConfigHome,
                                       std::optional<std::string_view> home) {
    fs::path base;
    if (xdgConfigHome && !xdgConfigHome->empty() && fs::path(*xdgConfigHome).is_absolute()) {
        base = fs::path(*xdgConfigHome);
    } else {
        fs::path homeFolder;
        if (home && !home->empty()) {
            homeFolder = fs::path(*home);
        } else {
            // getpwuid_r puts the strings `entry` points to in this buffer, so it must live until
            // pw_dir has been copied.
            std::vector<char> buffer(16384);
            passwd entry{};
            passwd* found = nullptr;
            // A return of 0 with `found` null means the user has no entry, so both are tested; the
            // fallback then gives "/.config/Bexil/defaults.json".
            if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
                homeFolder = fs::path(found->pw_dir);
            else
                homeFolder = fs::path("/");
        }
        base = homeFolder / ".config";
    }
    return base / "Bexil" / "defaults.json";
}

std::filesystem::path userDefaultsPathFromEnvironment() {
    // The views point into the environment itself and are used at once, before anything could
    // change it.
    auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string_view(value);
    };
    return userDefaultsPath(env("XDG_CONFIG_HOME"), env("HOME"));
}

}  // namespace bexil
