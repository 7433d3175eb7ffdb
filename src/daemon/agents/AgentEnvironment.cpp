/*
 * Builds the variables that agent CLI children start with, out of the daemon's own variables and
 * the tool folders found on disk. launchEnvironment starts from toolFolderEnvironment, may swap in
 * the finder's PATH and then puts the executable's folder in front. toolFolderEnvironment settles
 * the home folder first, because most of the folders it probes lie below it. The functions share
 * no state and probe the disk anew on each call.
 */
#include "daemon/agents/AgentEnvironment.hpp"

#include <algorithm>
#include <filesystem>

namespace bexil::agents {

namespace fs = std::filesystem;

std::string AgentEnvironment::withoutContainer(std::string_view home) {
    std::string out(home);
    // The search resumes at the erase position, not past it, because the text behind the removed
    // part has moved down to that index; two parts back to back are therefore both removed.
    for (auto at = out.find(kContainerPart); at != std::string::npos; at = out.find(kContainerPart, at))
        out.erase(at, kContainerPart.size());
    return out;
}

std::string AgentEnvironment::realHome(std::string_view home) {
    auto out = withoutContainer(home);
    return out.empty() ? std::string(home) : out;
}

std::string AgentEnvironment::cutAtContainer(std::string_view home) {
    auto at = home.find(kContainerPart);
    return std::string(at == std::string_view::npos ? home : home.substr(0, at));
}

std::string AgentEnvironment::expandTilde(std::string_view path, std::string_view home) {
    if (path == "~") return std::string(home);
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
        std::string out(home);
        // The path brings its own slash, so one trailing slash of the home is dropped: "~/bin"
        // with "/Users/a/" gives "/Users/a/bin". A form such as "~name/bin" falls through
        // unchanged.
        if (!out.empty() && out.back() == '/') out.pop_back();
        out.append(path.substr(1));
        return out;
    }
    return std::string(path);
}

int AgentEnvironment::compareNumeric(std::string_view a, std::string_view b) noexcept {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Leading zeros are skipped, so "007" equals "7", and a run of zeros becomes empty and
            // ranks below any other number.
            std::size_t ai = i, bj = j;
            while (ai < a.size() && a[ai] == '0') ++ai;
            while (bj < b.size() && b[bj] == '0') ++bj;
            std::size_t ae = ai, be = bj;
            while (ae < a.size() && isDigit(a[ae])) ++ae;
            while (be < b.size() && isDigit(b[be])) ++be;
            // Without leading zeros the longer run is the larger number, and equal lengths compare
            // as text. No integer is built, so long runs cannot overflow. For "v20.11.1" and
            // "v20.9.0" the 20s match, then two digits beat one and the result is 1.
            if (ae - ai != be - bj) return ae - ai < be - bj ? -1 : 1;
            if (int c = a.substr(ai, ae - ai).compare(b.substr(bj, be - bj)); c != 0) return c < 0 ? -1 : 1;
            i = ae;
            j = be;
            continue;
        }
        // The casts make bytes above 0x7F rank after ASCII whether or not char is signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // When one name is a prefix of the other, the longer one ranks higher: "v20.1" above "v20".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

void AgentEnvironment::sortNewestFirst(std::vector<std::string>& names) {
    // Names can compare equal without being the same, such as "v1.02" and "v1.2"; the stable sort
    // keeps those in listing order.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& x, const std::string& y) { return compareNumeric(x, y) > 0; });
}

std::vector<std::string> AgentEnvironment::listFolder(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    // An error partway drops the names already read, so the caller gets a full listing or none.
    if (ec) names.clear();
    return names;
}

EnvironmentMap AgentEnvironment::toolFolderEnvironment(const HostEnvironment& host, bool withFnm,
                                                       std::string_view fallbackPath) {
    EnvironmentMap env = host.variables;
    std::string home = withoutContainer(host.homeDirectory);
    if (!home.empty()) {
        // HOME is overwritten only when something is left after the container part is removed;
        // otherwise the inherited value stays and merely serves to find the tool folders.
        env["HOME"] = home;
    } else if (auto inherited = host.variable("HOME")) {
        home = *inherited;
    } else {
        home = host.homeDirectory;
    }
    auto exists = [](const std::string& p) {
        std::error_code ec;
        return fs::exists(p, ec);
    };
    std::vector<std::string> parts;
    // The order matters: a command present in several folders is taken from the first on PATH.
    for (const std::string& folder :
         {std::string("/opt/homebrew/bin"), home + "/.local/bin", std::string("/usr/local/bin"),
          home + "/.npm-global/bin", home + "/.cargo/bin", home + "/.bun/bin", home + "/.volta/bin",
          home + "/.asdf/shims", home + "/.local/share/mise/shims"})
        if (exists(folder)) parts.push_back(folder);
    std::string nvm = home + "/.nvm/versions/node";
    auto versions = listFolder(nvm);
    sortNewestFirst(versions);
    for (const auto& v : versions)
        if (auto bin = nvm + "/" + v + "/bin"; exists(bin)) parts.push_back(bin);
    if (withFnm) {
        std::string fnm = home + "/.local/share/fnm/node-versions";
        for (const auto& v : listFolder(fnm))
            if (auto bin = fnm + "/" + v + "/installation/bin"; exists(bin)) parts.push_back(bin);
    }
    auto inheritedPath = host.variable("PATH");
    parts.push_back(inheritedPath ? *inheritedPath : std::string(fallbackPath));
    std::string path;
    for (const auto& p : parts) {
        // The colon goes in only after earlier text, so PATH never starts with an empty entry,
        // which lookups would take as the current folder.
        if (!path.empty()) path += ':';
        path += p;
    }
    env["PATH"] = path;
    env["TERM"] = "dumb";
    env["NO_COLOR"] = "1";
    return env;
}

EnvironmentMap AgentEnvironment::launchEnvironment(const HostEnvironment& host, AgentPathFinder* finder,
                                                   std::string_view executable) {
    EnvironmentMap env = toolFolderEnvironment(host, true);
    if (finder) {
        // An empty answer from the finder is ignored, which keeps the tool folders' PATH.
        if (auto searched = finder->detectionPath(); searched && !searched->empty()) env["PATH"] = *searched;
    }
    auto folder = fs::path(executable).parent_path().string();
    // This follows the replacement above, which would otherwise discard the folder. Only an
    // absolute path counts: "/opt/x/bin/tool" puts "/opt/x/bin" first, while a bare "tool" changes
    // nothing.
    if (!executable.empty() && executable.front() == '/' && !folder.empty()) env["PATH"] = folder + ":" + env["PATH"];
    return env;
}

}  // namespace bexil::agents
