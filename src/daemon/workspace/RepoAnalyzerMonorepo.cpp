// The monorepo phase of RepoAnalyzer: workspace patterns, sub-project
// folders and their own analyses.
#include <algorithm>
#include <array>
#include <filesystem>

#include <boost/json.hpp>

#include "daemon/workspace/RepoAnalyzer.hpp"

namespace bexil::workspace {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 29> kNeverSubProjects = {
    "node_modules", "build",  "dist",  "target",      "out",       ".git",   ".github",       ".gitlab",
    ".vscode",      ".idea",  ".next", ".nuxt",       ".turbo",    ".cache", ".parcel-cache", "coverage",
    "logs",         "tmp",    "temp",  "DerivedData", "Pods",      ".build", "scripts",       "docs",
    "assets",       "images", "logos", "supabase",    "migrations"};
constexpr std::array<std::string_view, 6> kMobilePlatformFolders = {"ios",     "android", "macos",
                                                                    "windows", "linux",   "web"};
constexpr std::array<std::string_view, 9> kManifests = {"package.json",     "pubspec.yaml",  "Cargo.toml",
                                                        "go.mod",           "Package.swift", "pyproject.toml",
                                                        "requirements.txt", "build.gradle",  "build.gradle.kts"};
constexpr std::array<std::string_view, 5> kProjectEndings = {".xcodeproj", ".xcworkspace", ".csproj", ".sln",
                                                             ".fsproj"};

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::vector<std::string> sortedNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<boost::json::object> packageJson(const std::string& root) {
    auto text = RepoAnalyzer::readTextFile(root + "/package.json");
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    auto value = boost::json::parse(*text, ec);
    if (ec || !value.is_object()) return std::nullopt;
    return value.as_object();
}

bool appendStrings(const boost::json::value* value, std::vector<std::string>& out) {
    if (!value || !value->is_array()) return false;
    const auto& array = value->as_array();
    if (!std::all_of(array.begin(), array.end(), [](const auto& v) { return v.is_string(); })) return false;
    for (const auto& v : array) out.emplace_back(v.as_string());
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isFolderProject(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && RepoAnalyzer::isProjectDirectory(path);
}

}  // namespace

std::optional<std::vector<std::string>> RepoAnalyzer::workspacePatterns(const std::string& root) {
    std::vector<std::string> patterns;
    if (auto pkg = packageJson(root)) {
        if (auto* workspaces = pkg->if_contains("workspaces")) {
            if (!appendStrings(workspaces, patterns) && workspaces->is_object())
                appendStrings(workspaces->as_object().if_contains("packages"), patterns);
        }
    }
    if (auto yaml = readTextFile(root + "/pnpm-workspace.yaml")) {
        std::string_view text = *yaml;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = trimBlanks(text.substr(start, end - start));
            start = end + 1;
            if (!line.starts_with("-")) continue;
            line = trimBlanks(line.substr(1));
            if (line.size() >= 2 &&
                ((line.front() == '\'' && line.back() == '\'') || (line.front() == '"' && line.back() == '"')))
                line = line.substr(1, line.size() - 2);
            if (!line.empty()) patterns.emplace_back(line);
        }
    }
    if (patterns.empty() && (exists(root + "/turbo.json") || exists(root + "/nx.json") || exists(root + "/lerna.json")))
        patterns = {"apps/*", "packages/*"};
    if (patterns.empty() && exists(root + "/apps") &&
        (exists(root + "/package.json") || exists(root + "/pubspec.yaml") || exists(root + "/Cargo.toml")))
        patterns = {"apps/*"};
    if (patterns.empty()) return std::nullopt;
    return patterns;
}

bool RepoAnalyzer::isProjectDirectory(const std::string& folder) {
    for (auto manifest : kManifests)
        if (exists(folder + "/" + std::string(manifest))) return true;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        for (auto ending : kProjectEndings)
            if (name.ends_with(ending)) return true;
    }
    return false;
}

bool RepoAnalyzer::isMobileProject(const std::string& root) {
    if (exists(root + "/pubspec.yaml")) return true;
    auto pkg = packageJson(root);
    if (!pkg) return false;
    for (auto key : {"dependencies", "devDependencies", "peerDependencies"}) {
        auto* deps = pkg->if_contains(key);
        if (deps && deps->is_object() &&
            (deps->as_object().contains("react-native") || deps->as_object().contains("expo")))
            return true;
    }
    return false;
}

std::vector<std::string> RepoAnalyzer::findSubProjects(const std::vector<std::string>& patterns,
                                                       const std::string& root) {
    std::vector<std::string> found;
    auto add = [&](std::string relative) {
        if (std::find(found.begin(), found.end(), relative) == found.end()) found.push_back(std::move(relative));
    };
    for (const auto& pattern : patterns) {
        if (pattern.starts_with("!") || pattern.ends_with("/**")) continue;
        if (pattern.ends_with("/*")) {
            std::string base = pattern.substr(0, pattern.size() - 2);
            for (const auto& entry : sortedNames(root + "/" + base))
                if (!entry.starts_with(".") && isFolderProject(root + "/" + base + "/" + entry))
                    add(base + "/" + entry);
        } else if (isFolderProject(root + "/" + pattern)) {
            add(pattern);
        }
    }
    bool mobile = isMobileProject(root);
    for (const auto& entry : sortedNames(root)) {
        if (entry.starts_with(".")) continue;
        if (std::find(kNeverSubProjects.begin(), kNeverSubProjects.end(), entry) != kNeverSubProjects.end()) continue;
        if (mobile && std::find(kMobilePlatformFolders.begin(), kMobilePlatformFolders.end(), entry) !=
                          kMobilePlatformFolders.end())
            continue;
        if (isFolderProject(root + "/" + entry)) add(entry);
    }
    return found;
}

void RepoAnalyzer::detectMonorepo(const std::string& root, RepoAnalysis& analysis) const {
    analysis.isMonorepo = false;
    analysis.projects.reset();
    auto patterns = workspacePatterns(root);
    if (!patterns) return;
    std::vector<RepoSubProject> projects;
    for (const auto& sub : findSubProjects(*patterns, root)) {
        RepoAnalysis own = analyze(root + "/" + sub, false);
        if (!own.language && !own.framework && !own.stack) continue;
        RepoSubProject project;
        project.name = sub.substr(sub.rfind('/') == std::string::npos ? 0 : sub.rfind('/') + 1);
        project.path = sub;
        project.stack = own.stack;
        project.framework = own.framework;
        project.language = own.language;
        if (own.suggestedCommand)
            project.suggestedCommand = "cd " + shellEscapePath(sub) + " && " + *own.suggestedCommand;
        projects.push_back(std::move(project));
    }
    std::sort(projects.begin(), projects.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    if (projects.empty()) return;
    analysis.isMonorepo = true;
    if (projects.size() >= 2) {
        analysis.stack = "fullstack";
        analysis.suggestedCommand.reset();
    }
    analysis.projects = std::move(projects);
}

}  // namespace bexil::workspace
