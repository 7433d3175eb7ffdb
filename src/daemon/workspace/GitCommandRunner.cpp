/*
 * Runs git as a child process, either with its normal behaviour or in a read-only form where
 * programs named by a repository's config are switched off. A read-only batch first learns which
 * filter drivers the config defines, because each has to be emptied by name, and then runs its
 * commands one after another with that list. The lookup is cached per folder under a mutex,
 * together with the states of the config files it came from. All calls go through launch, and
 * those whose result reaches a caller through toResult, which turns the process outcome into a
 * success flag and masked text.
 */
#include "daemon/workspace/GitCommandRunner.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "daemon/workspace/ReplyText.hpp"
#include "daemon/workspace/UrlRedaction.hpp"
#include "shared/util/UnicodeText.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

namespace {

// Each names a program git may run, or turns a program-running step off.
constexpr std::pair<const char*, const char*> kReadOnlySettings[] = {
    {"core.fsmonitor", "false"}, {"core.hooksPath", "/dev/null"}, {"core.pager", "cat"}, {"credential.helper", ""},
    {"core.askPass", ""},        {"core.sshCommand", ""},         {"diff.external", ""}, {"log.showSignature", "false"},
    {"protocol.allow", "never"},
};

// The commands a filter driver can define. Its "required" flag is not a command and is handled
// where these are emptied.
constexpr const char* kFilterKeys[] = {"clean", "smudge", "process"};

// The commands that take the diff options added by readOnlyArguments.
bool diffs(std::string_view command) { return command == "diff" || command == "log" || command == "show"; }

}  // namespace

GitCommandRunner::GitCommandRunner(ProcessRunner& processes, ToolPaths tools, EnvironmentMap environment)
    : GitCommandRunner(processes, std::move(tools), std::move(environment), Options{}) {}

GitCommandRunner::GitCommandRunner(ProcessRunner& processes, ToolPaths tools, EnvironmentMap environment,
                                   Options options)
    : processes_(processes),
      tools_(std::move(tools)),
      environment_(gitEnvironment(std::move(environment))),
      options_(options) {}

// Replaces values the daemon's own environment may hold for these variables. The result is kept in
// environment_, so every launch starts from it.
EnvironmentMap GitCommandRunner::gitEnvironment(EnvironmentMap environment) {
    environment["GIT_TERMINAL_PROMPT"] = "0";
    environment["GIT_ALLOW_PROTOCOL"] = "file:git:http:https:ssh";
    environment["GIT_LITERAL_PATHSPECS"] = "1";
    return environment;
}

// Git reads extra settings from numbered key and value variables, as many as GIT_CONFIG_COUNT
// says. New pairs go after the inherited ones: with a count of 2, the nine fixed settings take 2
// to 10, one driver takes 11 to 14, and the count becomes 15.
EnvironmentMap GitCommandRunner::readOnlyEnvironment(EnvironmentMap environment,
                                                     const std::vector<std::string>& filterDrivers) {
    std::size_t count = 0;
    if (auto it = environment.find("GIT_CONFIG_COUNT"); it != environment.end()) {
        const std::string& text = it->second;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        // The whole text has to be a number. For "2x", an empty text or one too large, numbering
        // starts at 0 and the new pairs replace inherited ones with the same numbers.
        if (ec != std::errc() || end != text.data() + text.size()) count = 0;
    }
    auto set = [&](const std::string& key, const std::string& value) {
        environment["GIT_CONFIG_KEY_" + std::to_string(count)] = key;
        environment["GIT_CONFIG_VALUE_" + std::to_string(count)] = value;
        ++count;
    };
    for (const auto& [key, value] : kReadOnlySettings) set(key, value);
    // "required" is turned off along with the commands: git reports an error for a required filter
    // that does nothing, so emptying the commands alone would make the call fail.
    for (const auto& driver : filterDrivers) {
        for (const char* key : kFilterKeys) set("filter." + driver + "." + key, "");
        set("filter." + driver + ".required", "false");
    }
    // Written after the last pair, since git ignores pairs numbered at or above the count.
    environment["GIT_CONFIG_COUNT"] = std::to_string(count);
    // An empty list allows no transport at all, not even a lazy fetch.
    environment["GIT_ALLOW_PROTOCOL"] = "";
    // This variable wins over the diff.external setting, so emptying the setting is not enough.
    environment.erase("GIT_EXTERNAL_DIFF");
    return environment;
}

// The command has to come first in `arguments`, as its name decides which options are added.
// {"diff", "HEAD"} becomes --no-pager diff --no-ext-diff --no-textconv --ignore-submodules=dirty
// HEAD.
std::vector<std::string> GitCommandRunner::readOnlyArguments(std::vector<std::string> arguments) {
    std::vector<std::string> options;
    if (!arguments.empty() && diffs(arguments.front()))
        options = {"--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"};
    else if (!arguments.empty() && arguments.front() == "status")
        options = {"--ignore-submodules=dirty"};
    // Right after the command, and so ahead of any "--", behind which git would take the options
    // for paths.
    if (!arguments.empty()) arguments.insert(arguments.begin() + 1, options.begin(), options.end());
    // An option of git itself, not of the command, so it has to stand before the command's name.
    arguments.insert(arguments.begin(), "--no-pager");
    return arguments;
}

// A driver's name is what lies between "filter." and the last dot, and may hold dots itself:
// "filter.a.b.clean" gives "a.b". Names keep the order in which they first appear, without
// duplicates.
std::vector<std::string> GitCommandRunner::filterDriverNames(std::string_view keys) {
    std::vector<std::string> names;
    constexpr std::string_view prefix = "filter.";
    std::size_t start = 0;
    while (start < keys.size()) {
        std::size_t end = keys.find('\0', start);
        // The last key counts even without a closing NUL.
        if (end == std::string_view::npos) end = keys.size();
        std::string_view key = keys.substr(start, end - start);
        start = end + 1;
        if (!key.starts_with(prefix)) continue;
        std::size_t dot = key.rfind('.');
        // A key such as "filter.clean" has no driver part: its last dot, at 6, belongs to the
        // prefix of 7 characters.
        if (dot < prefix.size()) continue;
        std::string name(key.substr(prefix.size(), dot - prefix.size()));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

asio::awaitable<GitResult> GitCommandRunner::runGitCommand(std::vector<std::string> arguments, std::string folder) {
    auto running = launch(std::move(arguments), std::move(folder), environment_, false);
    ProcessOutcome outcome = co_await std::move(running);
    co_return toResult(std::move(outcome), false);
}

// False is the cautious answer: it costs a config lookup, while a wrong true would let a filter
// run. Commands not named here therefore give false.
bool GitCommandRunner::runsNoFilter(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    const std::string& command = arguments.front();
    if (command == "log" || command == "rev-parse" || command == "symbolic-ref" || command == "branch") return true;
    if (command != "diff") return false;
    // The index against the head commit: both sides are objects. Only the
    // options count, not a path after "--" that reads like one.
    auto options = std::find(arguments.begin(), arguments.end(), "--");
    // For {"diff", "--", "--cached"} the search ends at the "--" and finds nothing; for {"diff",
    // "--cached"} it covers the whole list and finds the option.
    return std::find(arguments.begin(), options, "--cached") != options;
}

asio::awaitable<std::variant<std::vector<std::string>, GitResult>> GitCommandRunner::filterDrivers(std::string folder) {
    {
        // The block ends the lock before the first co_await: a coroutine may resume on another
        // thread, and a mutex must be released by the thread that locked it. Two calls may thus
        // both miss and both ask git.
        std::unique_lock lock(drivers_->mutex);
        if (auto it = drivers_->folders.find(folder); it != drivers_->folders.end()) {
            if (it->second.inputs.unchanged()) co_return it->second.drivers;
            drivers_->folders.erase(it);
        }
    }
    // Filter drivers are named by the attributes and defined by config under
    // names of the repository's choosing; each defined one is emptied.
    // The names are taken as git printed them, before any masking. The
    // includes come along, with where each entry was read, so that every
    // file the drivers come from is known.
    auto started =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // No drivers are known yet, so the environment empties none; reading the config does not pass
    // work tree files through a filter. The start time is taken before this launch, so that a file
    // changed while git lists counts as recent.
    auto listing =
        launch(readOnlyArguments({"config", "-z", "--show-origin", "--get-regexp", "^(filter|include|includeif)\\."}),
               folder, readOnlyEnvironment(environment_), true);
    ProcessOutcome keys = co_await std::move(listing);
    // A list cut short could leave a driver out.
    if (keys.outputCut || keys.timedOut) co_return GitResult{false, "git: too many filter drivers in the config"};
    // Found entries, or none (1): anything else is read the plain way.
    bool listed = keys.exit && keys.exit->exited && (keys.exit->code == 0 || keys.exit->code == 1);
    auto entries = listed ? parseConfigListing(keys.output) : std::nullopt;
    // Without the origins there are no files to watch, so names found this way are returned but
    // not cached.
    if (!entries) {
        auto plain = launch(readOnlyArguments({"config", "-z", "--name-only", "--get-regexp", "^filter\\."}), folder,
                            readOnlyEnvironment(environment_), true);
        ProcessOutcome names = co_await std::move(plain);
        if (names.outputCut || names.timedOut) co_return GitResult{false, "git: too many filter drivers in the config"};
        co_return filterDriverNames(names.output);
    }
    // Puts the keys into the NUL-separated form filterDriverNames reads, so both ways share one
    // parser. The include keys drop out there for want of the "filter." prefix.
    std::string names;
    for (const auto& entry : *entries) {
        names += entry.key;
        names.push_back('\0');
    }
    auto drivers = filterDriverNames(names);
    // `entries` is passed by reference and has to stay in this frame until the call has been
    // awaited.
    auto looking = configState(folder, *entries, started);
    // When the files cannot all be watched, the drivers are still returned, just not kept.
    if (auto inputs = co_await std::move(looking)) {
        std::unique_lock lock(drivers_->mutex);
        // A bound on folders kept; the rest are looked up again.
        if (drivers_->folders.size() >= 64) drivers_->folders.clear();
        // Another call may have stored the same folder while this one waited for git; the later
        // result replaces it.
        drivers_->folders.insert_or_assign(folder, KnownDrivers{std::move(*inputs), drivers});
    }
    co_return drivers;
}

// Gives nothing, and so prevents caching, when the folder is not the top of a work tree or the
// files behind its config cannot be determined.
asio::awaitable<std::optional<FileStates>> GitCommandRunner::configState(std::string folder,
                                                                         const std::vector<ConfigEntry>& entries,
                                                                         std::int64_t startedNs) {
    auto places = repositoryAtTop(folder);
    if (!places) co_return std::nullopt;
    auto inputs = configInputs(*places, entries, environment_, tools_.git);
    if (!inputs) co_return std::nullopt;
    // With a listing started at 10.0 s and a settle time of 1 s the limit is 9.0 s, so a config
    // file changed at 9.5 s is too young to be relied on.
    auto settle = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.configSettle).count();
    co_return FileStates::take(std::move(*inputs), startedNs - settle);
}

// The caller has to pass every driver the repository defines, unless runsNoFilter holds for the
// arguments; a driver left out would stay active.
asio::awaitable<GitResult> GitCommandRunner::runReadOnly(std::vector<std::string> arguments, std::string folder,
                                                         const std::vector<std::string>& filterDrivers) {
    auto running = launch(readOnlyArguments(std::move(arguments)), std::move(folder),
                          readOnlyEnvironment(environment_, filterDrivers), true);
    ProcessOutcome outcome = co_await std::move(running);
    co_return toResult(std::move(outcome), true);
}

asio::awaitable<GitResult> GitCommandRunner::runReadOnlyGitCommand(std::vector<std::string> arguments,
                                                                   std::string folder) {
    std::vector<std::vector<std::string>> commands;
    commands.push_back(std::move(arguments));
    auto running = runReadOnlyGitCommands(std::move(commands), std::move(folder));
    std::vector<GitResult> results = co_await std::move(running);
    // One command gives exactly one result, its own or that of the failed driver lookup, so back()
    // exists.
    co_return std::move(results.back());
}

// For log, status and diff in turn, log runs without a lookup, status causes one, and diff uses
// the same list. Results match the commands by position but may be fewer; no commands give no
// results.
asio::awaitable<std::vector<GitResult>> GitCommandRunner::runReadOnlyGitCommands(
    std::vector<std::vector<std::string>> commands, std::string folder) {
    std::vector<GitResult> results;
    std::optional<std::vector<std::string>> drivers;
    for (auto& arguments : commands) {
        // Git costs a process a call: the config is read only where a
        // filter could run at all, and then once.
        if (!drivers && !runsNoFilter(arguments)) {
            auto listing = filterDrivers(folder);
            auto listed = co_await std::move(listing);
            // The failed lookup stands in for the command's result, and the command is not run:
            // without the full list a filter could start.
            if (auto* failed = std::get_if<GitResult>(&listed)) {
                results.push_back(std::move(*failed));
                co_return results;
            }
            drivers = std::move(std::get<std::vector<std::string>>(listed));
        }
        // Static, so that the reference handed to runReadOnly stays valid while the call is
        // awaited.
        static const std::vector<std::string> kNone;
        auto running = runReadOnly(std::move(arguments), folder, drivers ? *drivers : kNone);
        results.push_back(co_await std::move(running));
        if (!results.back().success) break;
    }
    co_return results;
}

asio::awaitable<ProcessOutcome> GitCommandRunner::launch(std::vector<std::string> arguments, std::string folder,
                                                         EnvironmentMap environment, bool readOnly) {
    ProcessCommand command;
    command.executable = tools_.git;
    command.arguments = std::move(arguments);
    command.environment = std::move(environment);
    command.workingDirectory = std::move(folder);
    command.stdinMode = StdioMode::null;
    command.stdoutMode = StdioMode::pipe;
    // Git's messages share the pipe with its output, so a failure's reason ends up in
    // GitResult::output.
    command.stderrMode = StdioMode::sharedWithStdout;
    ProcessLimits limits;
    limits.deadline = options_.deadline;
    limits.maxOutputBytes = options_.maxOutputBytes;
    limits.endAtOutputCap = readOnly;
    auto running = processes_.run(std::move(command), limits);
    ProcessOutcome outcome = co_await std::move(running);
    co_return outcome;
}

// Success depends on how the process ended, not on its text: output that is not UTF-8 becomes ""
// without turning a success into a failure.
GitResult GitCommandRunner::toResult(ProcessOutcome outcome, bool readOnly) const {
    GitResult result;
    if (outcome.launchError) {
        // A start error is masked like git's own output; success keeps its default of false.
        result.output = redactUrlCredentials(*outcome.launchError);
        return result;
    }
    std::string_view bytes = outcome.output;
    // A cut may fall inside a character; the whole characters before it stay.
    if (outcome.outputCut) bytes = bytes.substr(0, completeUtf8Prefix(bytes));
    std::string_view text = isValidUtf8(bytes) ? bytes : std::string_view();
    result.output = redactUrlCredentials(trimTrailingWhitespace(text));
    // What git printed before the deadline is kept, with the reason on a line of its own after it.
    if (outcome.timedOut) {
        if (!result.output.empty()) result.output += "\n";
        result.output += "git did not finish within " +
                         std::to_string(options_.deadline.value_or(std::chrono::seconds(0)).count()) + " seconds";
    }
    // A git ended at the cap did not exit by itself with 0, so succeeded() alone would call it a
    // failure. It counts as a success only when the cap was the reason; a timeout or a stop still
    // fails.
    bool endedAtCap = readOnly && outcome.outputCut && !outcome.timedOut && !outcome.stopped;
    result.success = outcome.succeeded() || endedAtCap;
    return result;
}

}  // namespace bexil::workspace
