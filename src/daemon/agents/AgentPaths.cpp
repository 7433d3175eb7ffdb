/*
 * Finds the tool folders that exist below a home folder and joins them into a PATH. toolFolders
 * and fnmFolders each return a list already in lookup order, which a caller can hand to joinPath
 * together with the inherited PATH. Nothing is cached, so each call reads the disk again.
 */
#include "daemon/agents/AgentPaths.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace bexil::agents {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContainerSuffix = "/Library/Containers/com.bexil.macos/Data";

// Compares two names with digit runs taken as numbers; <0, 0 or >0.
int compareNatural(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Zeros in front of a number are passed over, so "08" and "8" count as equal.
            auto si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            auto ei = si, ej = sj;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ej < b.size() && digit(b[ej])) ++ej;
            // More digits mean a larger number once the zeros are gone, so "10" beats "9" without
            // converting either to an integer that could overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            if (auto c = a.compare(si, ei - si, b, sj, ej - sj); c != 0) return c;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i == a.size() && j == b.size()) return 0;
    // With all compared parts equal, the name that ends first is the smaller: "v18" comes before
    // "v18.2".
    return i == a.size() ? -1 : 1;
}

std::vector<std::string> listNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A missing folder is the normal case when a version manager is not installed, and gives an
    // empty list.
    if (ec) return names;
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        // An error while reading on ends the listing but keeps the names gathered so far.
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    return names;
}

}  // namespace

std::string AgentPaths::withoutContainerSuffix(std::string_view home) {
    std::string result(home);
    // Searching again from the same index catches a second suffix that moved into the place of the
    // first.
    for (auto pos = result.find(kContainerSuffix); pos != std::string::npos; pos = result.find(kContainerSuffix, pos))
        result.erase(pos, kContainerSuffix.size());
    return result;
}

std::string AgentPaths::expandTilde(std::string_view path, std::string_view home) {
    if (path == "~") return std::string(home);
    // Only the tilde is cut, so the slash after it joins the two: "~/x" with "/Users/a" gives
    // "/Users/a/x".
    if (path.starts_with("~/")) return std::string(home) + std::string(path.substr(1));
    return std::string(path);
}

bool AgentPaths::exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Equal names give false both ways, as std::sort requires of its comparison.
bool AgentPaths::newerFirst(const std::string& a, const std::string& b) { return compareNatural(a, b) > 0; }

std::vector<std::string> AgentPaths::toolFolders(const std::string& home) {
    const std::string candidates[] = {
        "/opt/homebrew/bin",     home + "/.local/bin", "/usr/local/bin",
        home + "/.npm-global/bin", home + "/.cargo/bin", home + "/.bun/bin",
        home + "/.volta/bin",    home + "/.asdf/shims", home + "/.local/share/mise/shims",
    };
    std::vector<std::string> folders;
    for (auto& c : candidates)
        if (exists(c)) folders.push_back(c);
    auto nvm = home + "/.nvm/versions/node";
    auto versions = listNames(nvm);
    std::sort(versions.begin(), versions.end(), newerFirst);
    for (auto& v : versions) {
        auto bin = nvm + "/" + v + "/bin";
        // A version folder without a bin folder is skipped, as are stray files in the listing.
        if (exists(bin)) folders.push_back(bin);
    }
    return folders;
}

std::vector<std::string> AgentPaths::fnmFolders(const std::string& home) {
    std::vector<std::string> folders;
    auto fnm = home + "/.local/share/fnm/node-versions";
    for (auto& v : listNames(fnm)) {
        auto bin = fnm + "/" + v + "/installation/bin";
        if (exists(bin)) folders.push_back(bin);
    }
    return folders;
}

std::string AgentPaths::joinPath(const std::vector<std::string>& folders, const std::string* inherited) {
    std::string path;
    // Each folder brings its own colon, so the inherited part can follow directly: "/a/bin" with a
    // null `inherited` gives "/a/bin:/usr/bin:/bin". Only a null pointer selects that default.
    for (auto& f : folders) path += f + ":";
    path += inherited ? *inherited : std::string("/usr/bin:/bin");
    return path;
}

}  // namespace bexil::agents
