#include "daemon/workspace/GitHeadFile.hpp"

#include "daemon/workspace/GitConfigText.hpp"
#include "platform/PathStatus.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bexil::workspace {
namespace {

// Larger files than these are not the plain layout.
constexpr std::uint64_t kMaxRefBytes = 256;
constexpr std::uint64_t kMaxConfigBytes = 64 * 1024;
constexpr std::uint64_t kMaxPackedRefsBytes = 1024 * 1024;

// What is at a path, without following links. `other` covers links,
// devices, files over the limit and errors: whatever git might read in
// another way than we would.
using Found = SmallFile;

PathKind kindAt(const std::string& path) { return pathStatus(path, false).kind; }

Found look(const std::string& path, std::uint64_t limit) { return readSmallFile(path, limit); }

std::string_view withoutNewline(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

bool isObjectId(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A branch name of plain characters that git takes as it stands: no
// character, component or sequence that its ref-name rules treat apart.
bool isPlainBranchName(std::string_view name) {
    if (name.empty() || name == "HEAD" || name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
    if (name.find("..") != name.npos || name.find("//") != name.npos) return false;
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '/' || c == '+';
    });
    if (!plain) return false;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view component = name.substr(start, end - start);
        if (component.starts_with('.') || component.ends_with(".lock")) return false;
        start = end + 1;
    }
    return true;
}

// The names in "packed-refs"; nothing when the file is not in the form
// git writes.
std::optional<std::vector<std::string>> packedRefNames(const std::string& gitDir) {
    auto packed = look(gitDir + "/packed-refs", kMaxPackedRefsBytes);
    if (packed.kind == PathKind::missing) return std::vector<std::string>{};
    if (packed.kind != PathKind::file) return std::nullopt;
    std::vector<std::string> names;
    std::string_view rest = packed.content;
    bool first = true;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == rest.npos ? std::string_view{} : rest.substr(end + 1);
        if (first && line.starts_with("# pack-refs with:")) {
            first = false;
            continue;
        }
        first = false;
        if (line.starts_with('^') && isObjectId(line.substr(1))) continue;  // the peeled tag line
        std::size_t space = line.find(' ');
        if (space == line.npos || !isObjectId(line.substr(0, space))) return std::nullopt;
        names.emplace_back(line.substr(space + 1));
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Refs {
    std::string gitDir;
    std::vector<std::string> packed;

    bool isPacked(const std::string& name) const { return std::binary_search(packed.begin(), packed.end(), name); }

    // A folder is not a ref; a file, a link or an unreadable entry may be.
    bool surelyAbsent(const std::string& name) const {
        auto kind = kindAt(gitDir + "/" + name);
        return (kind == PathKind::missing || kind == PathKind::folder) && !isPacked(name);
    }
    bool allSurelyAbsent(const std::vector<std::string>& names) const {
        return std::all_of(names.begin(), names.end(), [this](const std::string& n) { return surelyAbsent(n); });
    }
};

// Owned by the current user, as git's safe-directory rule wants; a link is
// left to git.
bool isOwnFolder(const std::string& path, bool followLink) {
    PathStatus status = pathStatus(path, followLink);
    return status.kind == PathKind::folder && status.ownedByThisUser;
}

// No repository extension (another ref store, a worktree config) and a
// format version git reads as we do. `kept` gets the file's text.
bool hasPlainConfig(const std::string& gitDir, std::string& kept) {
    auto config = look(gitDir + "/config", kMaxConfigBytes);
    if (config.kind == PathKind::missing) return true;
    if (config.kind != PathKind::file) return false;
    kept = config.content;
    std::string text = std::move(config.content);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (text.find("extensions") != text.npos) return false;
    constexpr std::string_view kVersionKey = "repositoryformatversion";
    for (std::size_t at = text.find(kVersionKey); at != text.npos; at = text.find(kVersionKey, at + 1)) {
        std::size_t lineEnd = std::min(text.find('\n', at), text.size());
        std::string value;
        for (std::size_t i = at + kVersionKey.size(); i < lineEnd; ++i)
            if (text[i] != ' ' && text[i] != '\t' && text[i] != '=' && text[i] != '\r') value += text[i];
        if (value != "0" && value != "1") return false;
    }
    return true;
}

// The refs that git's short-name rules would also find for `name`, beside
// refs/heads/`name`.
std::vector<std::string> namesSharing(const std::string& name) {
    return {name, "refs/" + name, "refs/tags/" + name, "refs/remotes/" + name, "refs/remotes/" + name + "/HEAD"};
}

}  // namespace

// A ".git" folder that git takes as it stands, with a HEAD file that git's
// discovery accepts, so that git reads this repository and no other.
std::optional<PlainRepository> openPlainRepository(const std::string& repositoryPath) {
    PlainRepository repository{repositoryPath + "/.git", {}, {}};
    const std::string& gitDir = repository.gitDir;
    if (!isOwnFolder(repositoryPath, true) || !isOwnFolder(gitDir, false)) return std::nullopt;
    if (!isSearchableFolder(gitDir + "/objects") || !isSearchableFolder(gitDir + "/refs")) return std::nullopt;
    // A linked worktree's folder keeps its refs elsewhere.
    if (kindAt(gitDir + "/commondir") != PathKind::missing) return std::nullopt;
    if (!hasPlainConfig(gitDir, repository.config)) return std::nullopt;
    auto head = look(gitDir + "/HEAD", kMaxRefBytes);
    if (head.kind != PathKind::file) return std::nullopt;
    std::string_view text = withoutNewline(head.content);
    if (!text.starts_with("ref: refs/") && !isObjectId(text)) return std::nullopt;
    repository.head = std::move(head.content);
    return repository;
}

GitConfigAnswer readConfigValue(const std::string& repositoryPath, std::string_view systemConfig,
                                std::string_view key) {
    auto repository = openPlainRepository(repositoryPath);
    if (!repository) return {};
    return readConfigValue(*repository, systemConfig, key);
}

GitConfigAnswer readConfigValue(const PlainRepository& repository, std::string_view systemConfig,
                                std::string_view key) {
    GitConfigAnswer answer{true, std::nullopt};
    for (std::string_view text : {systemConfig, std::string_view(repository.config)}) {
        auto found = findGitConfigValues(text, key);
        if (!found.understood) return {};
        // The last value wins, and one without "=" prints empty.
        if (!found.values.empty()) answer.value = found.values.back().value_or("");
    }
    return answer;
}

std::optional<std::string> readSystemGitConfig(const std::string& path) {
    auto found = look(path, kMaxConfigBytes);
    if (found.kind == PathKind::missing) return std::string();
    if (found.kind != PathKind::file) return std::nullopt;
    return std::move(found.content);
}

std::optional<std::string> readAbbreviatedHead(const std::string& repositoryPath) {
    auto repository = openPlainRepository(repositoryPath);
    if (!repository) return std::nullopt;
    return readAbbreviatedHead(*repository);
}

std::optional<std::string> readAbbreviatedHead(const PlainRepository& repository) {
    Refs refs{repository.gitDir, {}};
    const std::string& gitDir = refs.gitDir;
    auto packed = packedRefNames(gitDir);
    if (!packed) return std::nullopt;
    refs.packed = std::move(*packed);

    // "HEAD" must find HEAD alone.
    if (!refs.allSurelyAbsent(
            {"refs/HEAD", "refs/tags/HEAD", "refs/heads/HEAD", "refs/remotes/HEAD", "refs/remotes/HEAD/HEAD"}))
        return std::nullopt;
    std::string_view text = withoutNewline(repository.head);
    if (isObjectId(text)) return "HEAD";  // detached
    constexpr std::string_view kBranchRef = "ref: refs/heads/";
    if (!text.starts_with(kBranchRef)) return std::nullopt;
    std::string name(text.substr(kBranchRef.size()));
    if (!isPlainBranchName(name)) return std::nullopt;

    const std::string branchRef = "refs/heads/" + name;
    auto loose = look(gitDir + "/" + branchRef, kMaxRefBytes);
    bool exists = false;
    if (loose.kind == PathKind::file) {
        if (!isObjectId(withoutNewline(loose.content))) return std::nullopt;  // a symbolic ref, or damaged
        exists = true;
    } else if (loose.kind == PathKind::other) {
        return std::nullopt;
    } else {
        exists = refs.isPacked(branchRef);
    }
    // Before the first commit git cannot resolve HEAD and prints it as given.
    if (!exists) return "HEAD";
    if (!refs.allSurelyAbsent(namesSharing(name))) return std::nullopt;
    return name;
}

}  // namespace bexil::workspace
