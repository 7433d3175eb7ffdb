/*
 * Decides whether a path belongs to a workspace by bringing both sides to one absolute,
 * symlink-free form and comparing them as text. The checks hold only if the two sides went through
 * the same resolution, so a new caller must not compare raw paths.
 */
#include "daemon/workspace/WorkspacePaths.hpp"

#include <filesystem>

namespace bexil::workspace {
namespace fs = std::filesystem;

namespace {

bool isSameOrBeneath(std::string_view candidate, std::string_view root) {
    if (candidate == root) return true;
    return candidate.size() > root.size() && candidate.starts_with(root) && candidate[root.size()] == '/';
}

}  // namespace

std::string resolveSymlinks(std::string_view path) {
    std::error_code ec;
    fs::path p{std::string(path)};
    if (p.is_relative()) p = fs::current_path(ec) / p;
    fs::path resolved = fs::weakly_canonical(p, ec);
    // If the links cannot be resolved, "." and ".." are still removed, by text alone.
    if (ec) resolved = p.lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string registrationPath(std::string_view path, const TildeExpander& expand) {
    return resolveSymlinks(expand(path));
}

bool isPathInWorkspace(std::string_view path, const std::set<std::string, std::less<>>& registered,
                       const std::vector<std::string>& activeLocalPaths, const TildeExpander& expand) {
    // Registered roots are compared as they stand and must already be in registration form; active
    // local paths are converted here on every call.
    std::string candidate = registrationPath(path, expand);
    for (const auto& root : registered)
        if (isSameOrBeneath(candidate, root)) return true;
    for (const auto& local : activeLocalPaths)
        if (isSameOrBeneath(candidate, registrationPath(local, expand))) return true;
    return false;
}

std::optional<std::string> resolvePathInWorkspace(std::string_view root, std::string_view file) {
    std::string base = resolveSymlinks(root);
    fs::path target{std::string(file)};
    if (target.is_relative()) target = fs::path(base) / target;
    std::string resolved = resolveSymlinks(target.string());
    // Checked after resolution, so "../x" or a link leading out of the root gives nothing.
    if (isSameOrBeneath(resolved, base)) return resolved;
    return std::nullopt;
}

}  // namespace bexil::workspace
