#include "daemon/agents/AgentDetector.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "daemon/agents/AgentEnvironment.hpp"
#include "daemon/agents/AgentText.hpp"
#include "daemon/core/ChildRunner.hpp"
#include "platform/ExecutableFile.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::agents {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Tool-manager folders hold the CLIs of these types under these names.
std::optional<std::string_view> toolDirSuffix(AIEngineType type) {
    switch (type) {
    case AIEngineType::claude: return "/claude";
    case AIEngineType::gemini: return "/gemini";
    case AIEngineType::codex: return "/codex";
    case AIEngineType::aider: return "/aider";
    case AIEngineType::amp: return "/amp";
    case AIEngineType::cline: return "/cline";
    case AIEngineType::copilot: return "/gh";
    case AIEngineType::cursor:
    case AIEngineType::windsurf:
    case AIEngineType::custom: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

AgentDetector::AgentDetector(HostEnvironment host, ProcessLauncher& launcher, Clock& clock, SystemLog& log,
                             ToolPaths tools)
    : host_(std::move(host)), launcher_(launcher), clock_(clock), log_(log), tools_(std::move(tools)) {}

std::string AgentDetector::homeFolder() const { return AgentEnvironment::cutAtContainer(host_.homeDirectory); }

std::vector<std::string> AgentDetector::nodeBins(const std::string& home) const {
    std::vector<std::string> bins;
    std::string nvm = home + "/.nvm/versions/node";
    auto versions = AgentEnvironment::listFolder(nvm);
    AgentEnvironment::sortNewestFirst(versions);
    for (const auto& v : versions) bins.push_back(nvm + "/" + v + "/bin");
    std::string fnm = home + "/.local/share/fnm/node-versions";
    versions = AgentEnvironment::listFolder(fnm);
    AgentEnvironment::sortNewestFirst(versions);
    for (const auto& v : versions) bins.push_back(fnm + "/" + v + "/installation/bin");
    return bins;
}

std::vector<std::string> AgentDetector::buildToolManagerBinDirs() const {
    const std::string home = homeFolder();
    auto dirs = nodeBins(home);
    for (const char* folder :
         {"/.volta/bin", "/.asdf/shims", "/.local/share/mise/shims", "/.bun/bin", "/.local/share/pnpm", "/.pyenv/shims",
          "/miniconda3/bin", "/anaconda3/bin", "/miniforge3/bin"})
        if (auto p = home + folder; exists(p)) dirs.push_back(p);
    return dirs;
}

std::string AgentDetector::buildSearchPath() const {
    const std::string home = homeFolder();
    std::vector<std::string> candidates{"/opt/homebrew/bin", "/usr/local/bin"};
    for (const char* folder :
         {"/.local/bin", "/.claude/bin", "/.amp/bin", "/.bun/bin", "/.cargo/bin", "/.volta/bin", "/.npm-global/bin",
          "/go/bin", "/.local/share/pnpm", "/.local/share/mise/shims", "/.asdf/shims", "/.pyenv/shims"})
        candidates.push_back(home + folder);
    for (auto& bin : nodeBins(home)) candidates.push_back(std::move(bin));
    std::string path;
    for (const auto& c : candidates) {
        if (!exists(c)) continue;
        path += c;
        path += ':';
    }
    auto inherited = host_.variable("PATH");
    path += inherited ? *inherited : std::string("/usr/bin:/bin:/usr/sbin:/sbin");
    return path;
}

const std::string& AgentDetector::searchPath() {
    return searchPath_.get([this] { return buildSearchPath(); });
}

const std::vector<std::string>& AgentDetector::toolManagerBinDirs() {
    return toolManagerBinDirs_.get([this] { return buildToolManagerBinDirs(); });
}

std::vector<std::string> AgentDetector::knownPaths(AIEngineType type) {
    const std::string h = homeFolder();
    std::vector<std::string> paths;
    switch (type) {
    case AIEngineType::claude:
        paths = {h + "/.claude/bin/claude", "/opt/homebrew/bin/claude", h + "/.local/bin/claude",
                 "/usr/local/bin/claude", h + "/.npm-global/bin/claude"};
        break;
    case AIEngineType::gemini:
        paths = {"/opt/homebrew/bin/gemini", h + "/.local/bin/gemini", "/usr/local/bin/gemini",
                 h + "/.npm-global/bin/gemini"};
        break;
    case AIEngineType::codex:
        paths = {"/Applications/Codex.app/Contents/Resources/codex", "/opt/homebrew/bin/codex", h + "/.local/bin/codex",
                 "/usr/local/bin/codex", h + "/.npm-global/bin/codex"};
        break;
    case AIEngineType::aider:
        paths = {"/opt/homebrew/bin/aider", h + "/.local/bin/aider", "/usr/local/bin/aider", h + "/.cargo/bin/aider"};
        break;
    case AIEngineType::cursor:
        paths = {"/usr/local/bin/cursor", "/opt/homebrew/bin/cursor",
                 "/Applications/Cursor.app/Contents/Resources/app/bin/cursor", h + "/.local/bin/cursor"};
        break;
    case AIEngineType::windsurf:
        paths = {"/usr/local/bin/windsurf", "/opt/homebrew/bin/windsurf",
                 "/Applications/Windsurf.app/Contents/Resources/app/bin/windsurf", h + "/.local/bin/windsurf"};
        break;
    case AIEngineType::amp:
        paths = {h + "/.amp/bin/amp", "/opt/homebrew/bin/amp", h + "/.local/bin/amp", "/usr/local/bin/amp",
                 h + "/.npm-global/bin/amp"};
        break;
    case AIEngineType::cline:
        paths = {"/opt/homebrew/bin/cline", h + "/.local/bin/cline", "/usr/local/bin/cline",
                 h + "/.npm-global/bin/cline"};
        break;
    case AIEngineType::copilot: paths = {"/opt/homebrew/bin/gh", "/usr/local/bin/gh", h + "/.local/bin/gh"}; break;
    case AIEngineType::custom: return {};
    }
    if (auto suffix = toolDirSuffix(type)) {
        for (const auto& dir : toolManagerBinDirs()) paths.push_back(dir + std::string(*suffix));
    }
    return paths;
}

std::optional<std::string_view> AgentDetector::commandName(AIEngineType type) {
    if (auto c = cliCommand(type)) return c;
    return executableName(type);
}

bool AgentDetector::isExecutable(const std::string& path) { return isExecutableFile(path); }

bool AgentDetector::isSafeCommandName(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = 0;
        auto cp = text::decodeAt(name, i, len);
        if (!cp) return false;
        auto c = static_cast<UChar32>(*cp);
        bool allowed =
            c == '-' || c == '_' || u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        if (!allowed) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> AgentDetector::findKnownPath(AIEngineType type) {
    for (const auto& candidate : knownPaths(type)) {
        if (!isExecutableFile(candidate)) continue;
        if (type == AIEngineType::copilot && !hasCopilotExtension(candidate)) continue;
        return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> AgentDetector::acceptResolved(AIEngineType type, std::optional<std::string> resolved) {
    if (!resolved || !isExecutable(*resolved)) return std::nullopt;
    if (type == AIEngineType::copilot && !hasCopilotExtension(*resolved)) return std::nullopt;
    return resolved;
}

std::optional<std::string> AgentDetector::findPath(AIEngineType type) {
    if (auto known = findKnownPath(type)) return known;
    auto name = commandName(type);
    if (!name) return std::nullopt;
    return acceptResolved(type, resolveViaLoginShell(*name));
}

std::string AgentDetector::loginShell() {
    std::string shell = host_.variable("SHELL").value_or(tools_.fallbackLoginShell);
    if (!exists(shell)) {
        log_.write(LogLevel::error,
                   fmt::format("Login shell not found at {}, falling back to {}", shell, tools_.fallbackLoginShell));
        shell = tools_.fallbackLoginShell;
    }
    return shell;
}

std::optional<std::string> AgentDetector::resolveViaLoginShell(std::string_view name) {
    auto found = resolveAllViaLoginShell({std::string(name)});
    auto it = found.find(std::string(name));
    if (it == found.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> AgentDetector::resolveAllViaLoginShell(const std::vector<std::string>& names) {
    // The names become part of a shell command line; nothing else may reach it.
    std::vector<std::string> safe;
    for (const auto& name : names)
        if (isSafeCommandName(name)) safe.push_back(name);
    if (safe.empty()) return {};
    return whichInShell(loginShell(), safe);
}

EnvironmentMap AgentDetector::loginShellVariables(const std::vector<std::string>& names) {
    std::vector<std::string> safe;
    for (const auto& name : names)
        if (isSafeCommandName(name)) safe.push_back(name);
    if (safe.empty()) return {};
    // The whole environment, one NUL after each entry, as a value may hold
    // newlines; a NUL first ends whatever the profile itself prints.
    auto result = runProcess(loginShell(), {"-l", "-c", "printf '\\0'; env -0"}, 5.0);
    EnvironmentMap found;
    if (!result.output) return found;
    std::string_view rest = *result.output;
    auto start = rest.find('\0');
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start + 1);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        auto entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        std::string name(entry.substr(0, equals));
        if (std::find(safe.begin(), safe.end(), name) != safe.end())
            found[name] = std::string(entry.substr(equals + 1));
    }
    return found;
}

std::map<std::string, std::string> AgentDetector::whichInShell(const std::string& shell,
                                                               const std::vector<std::string>& names) {
    // One `which` for every name, in one login shell: each found name prints
    // its path (a missing one prints nothing, or a note that is no path).
    std::string command = "which";
    for (const auto& name : names) command += " " + name;
    auto result = runProcess(shell, {"-l", "-c", command}, 5.0);
    std::map<std::string, std::string> found;
    if (!result.output) return found;
    std::string_view rest = *result.output;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = text::trimWhitespaceAndNewlines(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with('/')) continue;
        auto slash = line.rfind('/');
        std::string name(line.substr(slash + 1));
        if (std::find(names.begin(), names.end(), name) != names.end()) found.emplace(name, std::string(line));
    }
    return found;
}

bool AgentDetector::hasCopilotExtension(const std::string& ghPath) {
    auto result = runProcess(ghPath, {"extension", "list"}, 5.0);
    if (!result.output) {
        log_.write(LogLevel::error, "gh extension list timed out or failed to launch");
        return false;
    }
    if (result.status != 0) return false;
    return result.output->find("copilot") != std::string::npos;
}

AgentDetector::ProbeResult AgentDetector::runProcess(const std::string& path, const std::vector<std::string>& arguments,
                                                     double timeoutSeconds) {
    ProcessCommand spec;
    spec.executable = path;
    spec.arguments = arguments;
    spec.environment = host_.variables;
    spec.environment["HOME"] = homeFolder();
    spec.environment["PATH"] = searchPath();
    spec.stdinMode = StdioMode::null;
    spec.stderrMode = StdioMode::null;

    // The caller blocks as long as the probe lasts and no longer; one still
    // running at the timeout is ended.
    ChildRunOptions options;
    options.clock = &clock_;
    options.deadline = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(timeoutSeconds));
    ChildRunResult run;
    try {
        run = runChildAndWait(launcher_, std::move(spec), std::move(options));
    } catch (const LaunchError& e) {
        log_.write(LogLevel::error, fmt::format("Failed to launch {}: {}", path, e.what()));
        return {};
    }
    if (run.timedOut) {
        log_.write(LogLevel::error, fmt::format("Process {} timed out after {:f}s", path, timeoutSeconds));
        return {};
    }
    std::string_view text = text::isValidUtf8(run.output) ? std::string_view(run.output) : std::string_view();
    return {std::string(text::trimWhitespaceAndNewlines(text)), run.status.terminationStatus()};
}

std::vector<AIEngineType> AgentDetector::detectAll() {
    log_.write(LogLevel::info, "Starting agent detection...");
    // What no known folder holds is asked of one login shell, all at once.
    std::map<AIEngineType, std::optional<std::string>> paths;
    std::vector<std::string> unresolved;
    for (auto type : kAllAIEngineTypes) {
        paths[type] = findKnownPath(type);
        if (paths[type]) continue;
        if (auto name = commandName(type)) unresolved.emplace_back(*name);
    }
    auto resolved = resolveAllViaLoginShell(unresolved);
    std::vector<AIEngineType> found;
    for (auto type : kAllAIEngineTypes) {
        auto& path = paths[type];
        if (!path) {
            auto name = commandName(type);
            auto it = name ? resolved.find(std::string(*name)) : resolved.end();
            if (it != resolved.end()) path = acceptResolved(type, it->second);
        }
        if (path) {
            found.push_back(type);
            log_.write(LogLevel::info, fmt::format("[ok] {} found at {}", rawValue(type), *path));
        } else if (type != AIEngineType::custom) {
            log_.write(LogLevel::info, fmt::format("[--] {} not found", rawValue(type)));
        }
    }
    std::string list = "[";
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i) list += ", ";
        list += "\"" + std::string(rawValue(found[i])) + "\"";
    }
    list += "]";
    log_.write(LogLevel::info, "Detection complete: " + list);
    return found;
}

asio::awaitable<std::vector<AIEngineType>> AgentDetector::detectAllOn(asio::any_io_executor pool) {
    auto detection = runOn(pool, [this] { return detectAll(); });
    co_return co_await std::move(detection);
}

}  // namespace bexil::agents
