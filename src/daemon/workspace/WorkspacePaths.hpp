#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bexil::workspace {

// Expands a leading "~" (alone, "~/…" or "~user/…") to a home folder; other
// paths come back unchanged. The daemon context provides it.
using TildeExpander = std::function<std::string(std::string_view path)>;

// `path` made absolute, with its symbolic links resolved as far as it
// exists, "." and ".." removed and no trailing "/" (except the root "/").
std::string resolveSymlinks(std::string_view path);

// The form a workspace folder is registered in: tilde-expanded and
// symlink-resolved.
std::string registrationPath(std::string_view path, const TildeExpander& expand);

// True when `path` (which may begin with "~") resolves to one of the
// registered folders or lies beneath one, or beneath the local path of an
// active workspace. Plain, case-sensitive comparisons: /a/bc is not in /a/b.
bool isPathInWorkspace(std::string_view path, const std::set<std::string, std::less<>>& registered,
                       const std::vector<std::string>& activeLocalPaths, const TildeExpander& expand);

// `file` resolved against `root` (an absolute `file` is taken as it is, a
// "~" in it is not expanded) with symbolic links and ".." resolved; nothing
// when the result is neither `root` itself nor beneath it.
std::optional<std::string> resolvePathInWorkspace(std::string_view root, std::string_view file);

}  // namespace bexil::workspace
