#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bexil::agents {

// Folder and PATH helpers for the agent drivers' children.
struct AgentPaths {
    // `home` with every occurrence of the sandbox-container suffix removed.
    static std::string withoutContainerSuffix(std::string_view home);

    // A leading "~" (alone or before "/") replaced by `home`.
    static std::string expandTilde(std::string_view path, std::string_view home);

    // The tool folders that exist, in the order agents expect them:
    // /opt/homebrew/bin, ~/.local/bin, /usr/local/bin, ~/.npm-global/bin,
    // ~/.cargo/bin, ~/.bun/bin, ~/.volta/bin, ~/.asdf/shims,
    // ~/.local/share/mise/shims, then each nvm version's bin folder, newest
    // first.
    static std::vector<std::string> toolFolders(const std::string& home);

    // Each fnm version's installation/bin folder that exists, in listing order.
    static std::vector<std::string> fnmFolders(const std::string& home);

    // Orders version names newest first: runs of digits compare by value.
    static bool newerFirst(const std::string& a, const std::string& b);

    // `folders` followed by `inherited` ("/usr/bin:/bin" when empty), joined
    // with ":".
    static std::string joinPath(const std::vector<std::string>& folders, const std::string* inherited);

    static bool exists(const std::string& path);
};

}  // namespace bexil::agents
