#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/workspace/RepoAnalysis.hpp"
#include "daemon/workspace/WorkspacePaths.hpp"

namespace bexil::workspace {

// Says what kind of project a folder holds by its marker and manifest files.
// It never starts a tool; every call blocks on the file system, so run it
// off the main actor. Keeps no state.
class RepoAnalyzer {
public:
    explicit RepoAnalyzer(TildeExpander expand);

    RepoAnalysis analyze(std::string_view path, bool detectSubProjects = true) const;

    static std::string detectPackageManager(const std::string& folder);
    // The whole file as UTF-8 text; nothing when it is missing, not a regular
    // file, unreadable, not UTF-8 or larger than any manifest.
    static std::optional<std::string> readTextFile(const std::string& path);

    // Monorepo detection.
    static std::optional<std::vector<std::string>> workspacePatterns(const std::string& root);
    static std::vector<std::string> findSubProjects(const std::vector<std::string>& patterns, const std::string& root);
    static bool isProjectDirectory(const std::string& folder);
    static bool isMobileProject(const std::string& root);

    // `text` with a backslash before every character but ASCII letters,
    // digits, "/", ".", "_" and "-", for a shell command line.
    static std::string shellEscapePath(std::string_view text);
    // `text` for the inside of a double-quoted shell word.
    static std::string escapeForDoubleQuotes(std::string_view text);

private:
    void detectMonorepo(const std::string& root, RepoAnalysis& analysis) const;

    TildeExpander expand_;
};

}  // namespace bexil::workspace
