/*
 * Finds the files that decide what git's config says for a repository and tells later whether one
 * of them has changed. repositoryAtTop locates the repository and parseConfigListing splits git's
 * listing into entries; configInputs joins both with the environment into a list of paths, which
 * FileStates::take stamps and unchanged compares again. Only FileStates keeps anything between
 * calls. A step that meets something it cannot follow returns nothing rather than a partial
 * result, since a path left out would let an outdated answer pass as current.
 */
#include "daemon/workspace/GitConfigFiles.hpp"

#include <array>
#include <filesystem>
#include <system_error>

namespace bexil::workspace {
namespace fs = std::filesystem;

namespace {

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Works on the text alone: "/usr/bin/git" gives "/usr/bin", "/git" gives "/" and a bare "git"
// gives ".".
std::string parentOf(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// The conditions of includeIf whose outcome depends only on the files
// watched: the repository's place, its HEAD and the config itself.
constexpr std::array<std::string_view, 4> kKnownConditions = {
    "gitdir:", "gitdir/i:", "onbranch:", "hasconfig:remote.*.url:"};

}  // namespace

// The listing is a run of pairs, each an origin and an item closed by a NUL. The origin
// "file:.git/config" followed by the item "core.bare", LF, "true" becomes one entry with the value
// "true". An empty listing gives an empty vector, not a failure.
std::optional<std::vector<ConfigEntry>> parseConfigListing(std::string_view listing) {
    std::vector<ConfigEntry> entries;
    std::size_t at = 0;
    // Takes the text up to the next NUL and moves `at` behind it. Text without a closing NUL means
    // the listing was cut short, which fails the whole parse.
    auto field = [&]() -> std::optional<std::string_view> {
        auto end = listing.find('\0', at);
        if (end == std::string_view::npos) return std::nullopt;
        auto text = listing.substr(at, end - at);
        at = end + 1;
        return text;
    };
    while (at < listing.size()) {
        auto origin = field();
        auto item = field();
        if (!origin || !item || origin->find(':') == std::string_view::npos) return std::nullopt;
        ConfigEntry entry;
        entry.origin = std::string(*origin);
        // A key holds no line feed; the value after it may.
        auto newline = item->find('\n');
        entry.key = std::string(item->substr(0, newline));
        // An item that ends in its line feed gets an empty value, while one without a line feed
        // gets none; configInputs refuses both for an include.
        if (newline != std::string_view::npos) entry.value = std::string(item->substr(newline + 1));
        if (entry.key.empty()) return std::nullopt;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<RepositoryPlaces> repositoryAtTop(const std::string& folder) {
    std::error_code error;
    auto real = fs::canonical(folder, error);
    if (error) return std::nullopt;
    std::string gitDir = real.string() + "/.git";
    if (pathStatus(gitDir, false).kind != PathKind::folder) return std::nullopt;
    // An entry of any kind by this name refuses the folder, which is what lets gitDir stand for
    // commonDir in the result below.
    if (pathStatus(gitDir + "/commondir", false).kind != PathKind::missing) return std::nullopt;
    if (pathStatus(gitDir + "/objects", true).kind != PathKind::folder ||
        pathStatus(gitDir + "/refs", true).kind != PathKind::folder)
        return std::nullopt;
    auto head = readSmallFile(gitDir + "/HEAD", 4096);
    if (head.kind != PathKind::file) return std::nullopt;
    std::string_view text = head.content;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    bool names = text.starts_with("ref: refs/");
    // A detached HEAD holds a bare object id: 40 hex digits for SHA-1, 64 for SHA-256.
    bool commit = (text.size() == 40 || text.size() == 64) &&
                  text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!names && !commit) return std::nullopt;
    return RepositoryPlaces{real.string(), gitDir, gitDir};
}

std::optional<std::vector<std::string>> configInputs(const RepositoryPlaces& places,
                                                     const std::vector<ConfigEntry>& entries,
                                                     const EnvironmentMap& environment, const std::string& git) {
    // An empty variable counts as unset here, whereas the four names below refuse by mere
    // presence, even when empty.
    auto variable = [&](const char* name) -> std::optional<std::string> {
        auto it = environment.find(name);
        if (it == environment.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    // These point git at other files or another repository.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CONFIG"})
        if (environment.contains(name)) return std::nullopt;
    auto home = variable("HOME");
    if (home && !isAbsolute(*home)) return std::nullopt;

    std::vector<std::string> paths;
    if (auto system = variable("GIT_CONFIG_SYSTEM")) {
        if (!isAbsolute(*system)) return std::nullopt;
        paths.push_back(*system);
    }
    // Listed even when GIT_CONFIG_SYSTEM names another file: a path too many can only report a
    // needless change, a path too few would hide a real one.
    paths.emplace_back("/etc/gitconfig");
    // A git installed under another prefix reads the config beside it.
    if (isAbsolute(git)) {
        // For "/opt/git/bin/git" this adds "/opt/git/etc/gitconfig".
        auto bin = parentOf(git);
        if (bin.ends_with("/bin")) paths.push_back(parentOf(bin) + "/etc/gitconfig");
    }
    if (auto global = variable("GIT_CONFIG_GLOBAL")) {
        if (!isAbsolute(*global)) return std::nullopt;
        paths.push_back(*global);
    }
    if (auto xdg = variable("XDG_CONFIG_HOME")) {
        if (!isAbsolute(*xdg)) return std::nullopt;
        paths.push_back(*xdg + "/git/config");
    }
    if (home) {
        paths.push_back(*home + "/.config/git/config");
        paths.push_back(*home + "/.gitconfig");
    }
    // The empty name stands for the folder itself, whose times move when entries in it come and
    // go. Paths that do not exist are listed as well.
    for (const char* name : {"", "/.git"}) paths.push_back(places.top + name);
    for (const char* name : {"", "/HEAD", "/commondir", "/config", "/config.worktree"})
        paths.push_back(places.gitDir + name);
    for (const char* name : {"", "/config", "/config.worktree", "/objects", "/refs"})
        paths.push_back(places.commonDir + name);

    for (const auto& entry : entries) {
        constexpr std::string_view conditional = "includeif.";
        bool include = entry.key == "include.path";
        if (!include && entry.key.starts_with(conditional) && entry.key.ends_with(".path")) {
            std::string_view condition(entry.key);
            // The 5 is the length of ".path": "includeif.onbranch:main.path" has 28 characters, so
            // 13 are kept from position 10, "onbranch:main". In "includeif.path" both tests share
            // one dot; the count wraps round, "path" is left, and no known prefix matches it.
            condition = condition.substr(conditional.size(), condition.size() - conditional.size() - 5);
            bool known = false;
            for (auto prefix : kKnownConditions) known = known || condition.starts_with(prefix);
            if (!known) return std::nullopt;
            include = true;
        }
        std::optional<std::string> file;
        if (entry.origin.starts_with("file:")) {
            file = entry.origin.substr(5);
            // A relative origin such as ".git/config" is joined to the top folder, so the listing
            // has to come from a git run there.
            if (!isAbsolute(*file)) file = places.top + "/" + *file;
            paths.push_back(*file);
        }
        if (!include) continue;
        if (!entry.value || entry.value->empty()) return std::nullopt;
        const std::string& target = *entry.value;
        if (target.starts_with("~/")) {
            if (!home) return std::nullopt;
            // Dropping only the "~" keeps the slash that joins the rest to the home folder.
            paths.push_back(*home + target.substr(1));
        } else if (target.starts_with("~") || target.starts_with("%(")) {
            // Another user's home or git's own prefix: not followed here.
            return std::nullopt;
        } else if (isAbsolute(target)) {
            paths.push_back(target);
        } else {
            // Relative to the file that names it; git refuses it elsewhere.
            if (!file) return std::nullopt;
            // With the origin "file:/srv/conf/main", the target "extra" becomes "/srv/conf/extra".
            paths.push_back(parentOf(*file) + "/" + target);
        }
    }
    return paths;
}

// `changedBefore` has to be a time from before git read the files; one taken afterwards would let
// a change made during the read go unnoticed.
std::optional<FileStates> FileStates::take(std::vector<std::string> paths, std::int64_t changedBefore) {
    FileStates states;
    states.files_.reserve(paths.size());
    for (auto& path : paths) {
        auto state = fileVersion(path);
        // A stamp equal to the limit refuses the whole set. A missing file has no times to test
        // and is recorded as missing.
        if (state.exists && (state.modifiedNs >= changedBefore || state.changedNs >= changedBefore))
            return std::nullopt;
        states.files_.emplace_back(std::move(path), state);
    }
    return states;
}

bool FileStates::unchanged() const {
    // Looks at the file system anew on every call and stops at the first difference; an empty set
    // counts as unchanged.
    for (const auto& [path, state] : files_)
        if (fileVersion(path) != state) return false;
    return true;
}

}  // namespace bexil::workspace
