/*
 * Turns a project path into a workspace: it makes or clones the folder, analyses it, installs its
 * dependencies and opens a shell session there, or, for a start, opens the session first and then
 * types the dev command. The coroutines await one step before they begin the next, and an
 * exception ends the sequence where it stands. File-system tests and analysis go to the blocking
 * executor, while git and the install tools run as child processes. Some of that work captures the
 * orchestrator itself, so it must outlive its running coroutines.
 */
#include "daemon/workspace/WorkspaceOrchestrator.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "daemon/sessions/ShellEnvironment.hpp"
#include "daemon/workspace/GitCommandRunner.hpp"
#include "daemon/workspace/RepoAnalyzer.hpp"
#include "daemon/workspace/UrlRedaction.hpp"
#include "shared/util/UnicodeText.hpp"
#include "shared/util/Uuid.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct InstallRule {
    const char* file;
    // Split at spaces before it runs, with no quoting: the first word is looked up as a tool, the
    // rest become its arguments.
    const char* command;
};

constexpr InstallRule kInstallRules[] = {
    {"package-lock.json", "npm install"}, {"yarn.lock", "yarn install"},
    {"pnpm-lock.yaml", "pnpm install"},   {"bun.lockb", "bun install"},
    {"bun.lock", "bun install"},          {"requirements.txt", "pip install -r requirements.txt"},
    {"Gemfile", "bundle install"},        {"pubspec.yaml", "flutter pub get"},
    {"Cargo.toml", "cargo fetch"},        {"go.mod", "go mod download"},
};

// Looks at the entry itself without following a symbolic link, so a link whose target is gone
// still counts as present. An entry that cannot be examined counts as absent.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Runs of spaces give no empty pieces: "go mod download" becomes "go", "mod", "download".
std::vector<std::string> splitAtSpaces(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t space = text.find(' ', start);
        if (space == std::string_view::npos) space = text.size();
        if (space > start) pieces.emplace_back(text.substr(start, space - start));
        start = space + 1;
    }
    return pieces;
}

// Empty, or holding only the Finder's folder settings, counts as empty.
bool isEmptyForClone(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be listed counts as empty, which leaves it to git to report what is
    // wrong.
    if (ec) return true;
    int entries = 0;
    bool onlyDsStore = true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        ++entries;
        if (it->path().filename() != ".DS_Store") onlyDsStore = false;
        // Two entries cannot both be .DS_Store, so the answer is known without reading the rest of
        // a large folder.
        if (entries > 1) return false;
    }
    return entries == 0 || onlyDsStore;
}

}  // namespace

// The base class is initialised first, so the message is built from both strings before they are
// moved into the members.
WorkspaceOrchestrator::WorkspaceError::WorkspaceError(std::string command, std::string output)
    : std::runtime_error("Command '" + command + "' failed: " + output),
      command_(std::move(command)),
      output_(std::move(output)) {}

WorkspaceOrchestrator::WorkspaceOrchestrator(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// Runs `work` on the blocking executor and suspends the calling coroutine until the result is
// there. The callable is moved into the task, so what it captured by value stays alive with it.
template <class T, class F>
asio::awaitable<T> WorkspaceOrchestrator::blocking(F work) {
    auto running = runOn(deps_.blocking, [work = std::move(work)]() mutable -> T { return work(); });
    T result = co_await std::move(running);
    co_return result;
}

// Used both to look for tools and as the PATH they run with, so the two agree.
std::string WorkspaceOrchestrator::searchPath() const {
    return terminal::shellSearchPath(HostEnvironment{deps_.environment, deps_.homeFolder}, deps_.homeFolder);
}

std::vector<std::string> WorkspaceOrchestrator::toolFolders() const {
    // Given folders are returned untouched, and resolveTool appends the name directly, so they
    // must already end in "/".
    if (!deps_.toolFolders.empty()) return deps_.toolFolders;
    // The PATH of the user's shells first: npm from nvm, cargo from rustup
    // and go from its tarball live in folders of their own.
    std::vector<std::string> folders;
    // The final "/" is added before the comparison, so "/usr/bin" and "/usr/bin/" count as one
    // folder. The first mention keeps its place, and so its precedence.
    auto add = [&folders](std::string folder) {
        if (folder.empty()) return;
        if (folder.back() != '/') folder.push_back('/');
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    };
    add("/opt/homebrew/bin/");
    std::string path = searchPath();
    std::size_t start = 0;
    // A PATH of "/usr/bin:/opt/homebrew/bin" adds only "/usr/bin/", since the Homebrew folder is
    // already in front. The "<=" lets the last piece end at the end of the text; an empty piece,
    // as after a trailing colon, is dropped by `add`.
    while (start <= path.size()) {
        std::size_t colon = path.find(':', start);
        if (colon == std::string::npos) colon = path.size();
        add(path.substr(start, colon - start));
        start = colon + 1;
    }
    add("/usr/local/bin/");
    add(deps_.homeFolder + "/.local/bin/");
    add("/usr/bin/");
    return folders;
}

// Touches the file system, so the coroutine calls it through `blocking`.
std::optional<std::string> WorkspaceOrchestrator::installCommand(const std::string& folder) {
    for (const auto& rule : kInstallRules)
        if (exists(folder + "/" + rule.file)) return std::string(rule.command);
    return std::nullopt;
}

std::string WorkspaceOrchestrator::resolveTool(const std::string& name) const {
    auto folders = toolFolders();
    for (const auto& folder : folders)
        if (exists(folder + name)) return folder + name;
    // The list is never empty here: it is either a non-empty given one or begins with the Homebrew
    // folder. The path returned names no existing file, so the failure shows up when the tool is
    // launched.
    return folders.front() + name;
}

asio::awaitable<void> WorkspaceOrchestrator::runCommand(std::string executable, std::vector<std::string> arguments,
                                                        std::optional<std::string> folder) {
    // Put together before the parts are moved into the command. It serves error messages only; the
    // process gets its arguments as a list, so a space inside one does not split it.
    std::string commandLine = executable;
    for (const auto& argument : arguments) commandLine += " " + argument;
    ProcessCommand command;
    command.executable = std::move(executable);
    command.arguments = std::move(arguments);
    command.environment = deps_.environment;
    // A tool found on the shells' PATH finds its interpreter there too
    // ("#!/usr/bin/env node").
    command.environment["PATH"] = searchPath();
    command.workingDirectory = folder.value_or("");
    // An install that asks a question fails instead of waiting for an
    // answer nobody can type.
    command.stdinMode = StdioMode::null;
    // Both streams land in one output, so the text kept for an error includes what the tool wrote
    // to stderr.
    command.stderrMode = StdioMode::sharedWithStdout;
    // An install may print for ever; what it says last says why it failed.
    ProcessLimits limits;
    limits.maxOutputBytes = kMaxKeptOutputBytes;
    limits.keepLast = true;
    auto running = deps_.processes.run(std::move(command), limits);
    ProcessOutcome outcome = co_await std::move(running);
    if (outcome.launchError) throw LaunchError(commandLine, 0, *outcome.launchError);
    if (outcome.succeeded()) co_return;
    // The text travels on in an error message for the phone, so output that is not valid UTF-8 is
    // replaced as a whole.
    std::string output = isValidUtf8(outcome.output) ? std::move(outcome.output) : std::string("Unknown error");
    throw WorkspaceError(std::move(commandLine), std::move(output));
}

// Reuses a .venv that already has a pip, and makes one only when python3 reports itself externally
// managed. With an empty result the caller keeps the pip it resolved itself.
asio::awaitable<std::optional<std::string>> WorkspaceOrchestrator::pythonInstaller(std::string folder) {
    std::string venv = folder + "/" + std::string(kVirtualEnvironment);
    std::string pip = venv + "/bin/pip";
    auto looking = blocking<bool>([pip] { return exists(pip); });
    if (co_await std::move(looking)) co_return pip;
    auto resolving = blocking<std::string>([this] { return resolveTool("python3"); });
    std::string python = co_await std::move(resolving);
    // Where the system's Python refuses installs, the project gets its own.
    auto asking = runCommand(python, {"-c", std::string(kIsExternallyManaged)}, folder);
    bool managed = true;
    // The script answers through its exit code: 0 makes runCommand return normally and leaves
    // `managed` true, while any other outcome arrives as a WorkspaceError, which here means "no"
    // and not a failure.
    try {
        co_await std::move(asking);
    } catch (const WorkspaceError&) {
        managed = false;
    } catch (const LaunchError&) {
        // Without a python3 that starts, no environment can be made, so the ordinary pip gets its
        // try.
        co_return std::nullopt;
    }
    if (!managed) co_return std::nullopt;
    auto making = runCommand(std::move(python), {"-m", "venv", venv}, folder);
    // Not caught here: if the environment cannot be made, the whole setup fails before anything is
    // installed.
    co_await std::move(making);
    co_return pip;
}

asio::awaitable<WorkspaceOrchestrator::Setup> WorkspaceOrchestrator::setupWorkspace(std::optional<std::string> repoUrl,
                                                                                    std::string path) {
    std::string folder = deps_.expand(path);
    auto testing = blocking<bool>([folder] { return exists(folder); });
    bool present = co_await std::move(testing);
    if (!present) {
        // The error comes back as text, empty for success, and is thrown from the coroutine once
        // the work is done.
        auto making = blocking<std::string>([folder] {
            std::error_code ec;
            fs::create_directories(folder, ec);
            return ec ? ec.message() : std::string();
        });
        std::string made = co_await std::move(making);
        if (!made.empty())
            throw fs::filesystem_error(made, folder, std::make_error_code(std::errc::operation_not_permitted));
    }

    if (repoUrl && !repoUrl->empty()) {
        auto listing = blocking<bool>([folder] { return isEmptyForClone(folder); });
        bool empty = co_await std::move(listing);
        // A folder with content is never cloned into; the URL is then ignored and setup goes on
        // with what is there. A second setup after a failed install therefore repeats the install,
        // not the clone.
        if (empty) {
            // The git safety settings apply to clones too: no prompt for
            // credentials, no command-running transports.
            ProcessCommand command;
            command.executable = deps_.tools.git;
            // "--" ends git's options, so a URL that begins with "-" is still read as the
            // repository.
            command.arguments = {"clone", "--", *repoUrl, folder};
            command.environment = GitCommandRunner::gitEnvironment(deps_.environment);
            command.stdinMode = StdioMode::null;
            command.stderrMode = StdioMode::sharedWithStdout;
            ProcessLimits limits;
            limits.maxOutputBytes = kMaxKeptOutputBytes;
            limits.keepLast = true;
            std::string commandLine = command.executable;
            for (const auto& argument : command.arguments) commandLine += " " + argument;
            // The command line ends up in the exception text, and a clone URL may carry a user
            // name and password. Git can repeat that URL in its output, so the output and the
            // launch error are redacted as well.
            commandLine = redactUrlCredentials(commandLine);
            auto running = deps_.processes.run(std::move(command), limits);
            ProcessOutcome outcome = co_await std::move(running);
            if (outcome.launchError) throw LaunchError(commandLine, 0, redactUrlCredentials(*outcome.launchError));
            if (!outcome.succeeded()) {
                std::string output =
                    isValidUtf8(outcome.output) ? redactUrlCredentials(outcome.output) : std::string("Unknown error");
                throw WorkspaceError(std::move(commandLine), std::move(output));
            }
        }
    }

    auto expand = deps_.expand;
    // Comes after the clone, so that it sees the cloned files. The captures are copies, and the
    // work needs nothing from the orchestrator.
    auto analysing = blocking<RepoAnalysis>([expand, folder] { return RepoAnalyzer(expand).analyze(folder, true); });
    RepoAnalysis analysis = co_await std::move(analysing);

    auto finding = blocking<std::optional<std::string>>([folder] { return installCommand(folder); });
    std::optional<std::string> install = co_await std::move(finding);
    if (install) {
        auto pieces = splitAtSpaces(*install);
        auto resolving = blocking<std::string>([this, name = pieces.front()] { return resolveTool(name); });
        std::string tool = co_await std::move(resolving);
        std::vector<std::string> arguments(pieces.begin() + 1, pieces.end());
        // For requirements.txt only the program changes: the tool becomes the project's
        // .venv/bin/pip, while "install", "-r" and "requirements.txt" stay. The relative file name
        // works because the command runs in the project folder.
        if (pieces.front() == "pip") {
            auto choosing = pythonInstaller(folder);
            std::optional<std::string> venvPip = co_await std::move(choosing);
            if (venvPip) tool = std::move(*venvPip);
        }
        auto installing = runCommand(std::move(tool), std::move(arguments), folder);
        co_await std::move(installing);
    }

    Setup setup;
    // Opened last, so a failed clone or install leaves no session behind.
    auto opening = openSession(folder);
    setup.sessionId = co_await std::move(opening);
    setup.stack = analysis.stack;
    setup.suggestedCommand = analysis.suggestedCommand;
    co_return setup;
}

asio::awaitable<std::string> WorkspaceOrchestrator::startWorkspace(std::string path,
                                                                   std::optional<std::string> devCommand,
                                                                   std::optional<std::string> privateInput,
                                                                   SessionOutput onOutput) {
    std::string folder = deps_.expand(path);
    auto opening = openSession(folder);
    std::string id = co_await std::move(opening);
    // Only a missing command asks for the analysis. An empty one is kept as it is, and nothing is
    // typed into the session.
    if (!devCommand) {
        auto expand = deps_.expand;
        auto analysing =
            blocking<RepoAnalysis>([expand, folder] { return RepoAnalyzer(expand).analyze(folder, true); });
        RepoAnalysis analysis = co_await std::move(analysing);
        devCommand = analysis.suggestedCommand;
    }
    // Captures by reference and moves from what it captures, so it is good for one call, made
    // while this coroutine is still waiting below.
    auto attach = [&](terminal::TerminalSession& session) {
        // This callback stays with the session after the coroutine has ended, so it owns a copy of
        // the id and the moved handler.
        if (onOutput)
            session.setOnPacedOutput([id, onOutput = std::move(onOutput)](std::string_view chunk, SendReceipt receipt) {
                onOutput(id, chunk, std::move(receipt));
            });
        if (devCommand && !devCommand->empty()) session.send(*devCommand, std::move(privateInput));
    };
    auto attaching = deps_.terminalManager.withSession(id, attach);
    co_await std::move(attaching);
    co_return id;
}

asio::awaitable<std::string> WorkspaceOrchestrator::openSession(std::string folder) {
    // The id is chosen here, not by the registry, and is handed out only after the session has
    // been created.
    std::string id = newUuidText();
    auto creating = deps_.terminalManager.create(id, folder);
    co_await std::move(creating);
    co_return id;
}

}  // namespace bexil::workspace
