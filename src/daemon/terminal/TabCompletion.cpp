#include "daemon/terminal/TabCompletion.hpp"

#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "daemon/sessions/Utf8StreamDecoder.hpp"

namespace bexil::terminal {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Resolves "." and ".." and doubled slashes; no trailing slash but for "/".
std::string standardized(const std::string& path) {
    std::string normal = fs::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

}  // namespace

TabCompletion::TabCompletion(ProcessLauncher& launcher, Clock& clock, HostEnvironment host, std::string bash)
    : launcher_(launcher), clock_(clock), host_(std::move(host)), bash_(std::move(bash)) {}

const std::string& TabCompletion::script() {
    static const std::string text =
        "cd \"$BEXIL_CWD\" 2>/dev/null\n"
        "# File completions (relative to cwd)\n"
        "files=$(compgen -f -- \"$BEXIL_PARTIAL\" 2>/dev/null)\n"
        "# Command completions (only if partial has no path separator)\n"
        "cmds=\"\"\n"
        "if [[ \"$BEXIL_PARTIAL\" != */* ]]; then\n"
        "    cmds=$(compgen -c -- \"$BEXIL_PARTIAL\" 2>/dev/null)\n"
        "fi\n"
        "# Combine, deduplicate, limit to 30\n"
        "printf '%s\\n%s' \"$files\" \"$cmds\" | sort -u | head -30";
    return text;
}

asio::awaitable<std::vector<std::string>> TabCompletion::runTerminalCompletion(std::string partial,
                                                                               std::string directory) {
    ProcessCommand command;
    command.executable = bash_;
    command.arguments = {"-c", script()};
    command.environment = host_.variables;
    command.environment["BEXIL_PARTIAL"] = partial;
    command.environment["BEXIL_CWD"] = directory;
    command.stdinMode = StdioMode::null;
    // A completion is a probe the phone waits on: one that hangs is ended.
    ChildRunOptions options;
    options.clock = &clock_;
    options.deadline = kTimeout;
    ChildRunResult result;
    try {
        auto run = runChild(launcher_, std::move(command), std::move(options));
        result = co_await std::move(run);
    } catch (const LaunchError&) {
        co_return std::vector<std::string>{};
    }
    if (!isValidUtf8(result.output)) co_return std::vector<std::string>{};
    std::vector<std::string> lines;
    std::string_view rest = result.output;
    while (!rest.empty() || !lines.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        while (!line.empty() && isWhitespace(line.front())) line.remove_prefix(1);
        while (!line.empty() && isWhitespace(line.back())) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    co_return lines;
}

std::optional<CompletionCandidate> TabCompletion::classifyCompletion(const std::string& candidate,
                                                                     const std::string& directory) {
    std::string full = (!candidate.empty() && candidate[0] == '/') ? candidate : directory + "/" + candidate;
    std::string path = standardized(full);
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (!ec && fs::exists(status)) {
        std::string root = standardized(directory);
        if (path.compare(0, root.size(), root) != 0) return std::nullopt;
        return CompletionCandidate{candidate, fs::is_directory(status) ? "dir" : "file"};
    }
    return CompletionCandidate{candidate, "cmd"};
}

std::string TabCompletion::encode(const std::vector<CompletionCandidate>& candidates) {
    boost::json::array array;
    for (const auto& c : candidates) array.push_back(boost::json::object{{"name", c.name}, {"type", c.type}});
    std::string text = boost::json::serialize(array);
    return isValidUtf8(text) ? text : "[]";
}

asio::awaitable<std::string> TabCompletion::completionsJson(std::string partial, std::string directory) {
    auto run = runTerminalCompletion(std::move(partial), directory);
    auto lines = co_await std::move(run);
    std::vector<CompletionCandidate> kept;
    for (const auto& line : lines)
        if (auto c = classifyCompletion(line, directory)) kept.push_back(std::move(*c));
    co_return encode(kept);
}

}  // namespace bexil::terminal
