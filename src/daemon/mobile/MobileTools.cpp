#include "daemon/mobile/MobileTools.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/ExecutableFile.hpp"

namespace bexil::mobile {
namespace fs = std::filesystem;

namespace {

// Creates `folder` for our use alone; a symbolic link or a file in its place
// is refused rather than followed.
bool makePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto status = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(status)) return false;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return !ec;
}

}  // namespace

std::string preparePrivateBuildCache(const HostEnvironment& host) {
    fs::path base;
    if (auto xdg = host.variable("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        base = *xdg;
    } else if (!host.homeDirectory.empty()) {
        base = fs::path(host.homeDirectory) / ".cache";
    }
    if (!base.empty()) {
        auto bexil = base / "Bexil";
        auto cache = bexil / "HotReload";
        if (makePrivateFolder(bexil) && makePrivateFolder(cache)) return cache.string();
    }
    // No usable cache folder: a fresh private one in the temporary folder,
    // never a name another user could have made first.
    std::error_code ec;
    auto pattern = (fs::temp_directory_path(ec) / "BexilHotReload-XXXXXX").string();
    if (ec || !::mkdtemp(pattern.data())) return {};
    return pattern;
}

ToolPaths mobileToolPaths(const HostEnvironment& host, ToolPaths base) {
    if (isExecutableFile(base.xcrun)) return base;
    auto path = host.variable("PATH");
    if (!path) return base;
    std::string_view rest = *path;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // A relative entry would make the daemon's working folder choose the tool.
        if (folder.empty() || folder.front() != '/') continue;
        auto candidate = std::string(folder) + "/xcrun";
        if (isExecutableFile(candidate)) {
            base.xcrun = candidate;
            break;
        }
    }
    return base;
}

}  // namespace bexil::mobile
