#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/sessions/ShellSessionRegistry.hpp"
#include "daemon/sessions/TerminalSession.hpp"
#include "daemon/workspace/ProcessRunner.hpp"
#include "daemon/workspace/WorkspacePaths.hpp"
#include "platform/ProcessCommand.hpp"
#include "platform/ToolPaths.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil::workspace {

// Prepares project folders (create, clone, install) and opens the shell
// sessions workspaces run in. Sessions are ordinary shell sessions of the
// shared registry; the orchestrator neither tracks nor closes them.
class WorkspaceOrchestrator {
public:
    class WorkspaceError : public std::runtime_error {
    public:
        WorkspaceError(std::string command, std::string output);
        const std::string& command() const noexcept { return command_; }
        const std::string& output() const noexcept { return output_; }

    private:
        std::string command_;
        std::string output_;
    };

    struct Dependencies {
        terminal::ShellSessionRegistry& terminalManager;
        ProcessRunner& processes;
        // Analysis and file-system tests run here.
        boost::asio::any_io_executor blocking;
        TildeExpander expand;
        // The daemon's own environment, for install tools and git.
        EnvironmentMap environment;
        std::string homeFolder;
        ToolPaths tools;
        // Searched in order for an install tool; empty: the usual folders.
        std::vector<std::string> toolFolders;
    };

    // A chunk of a session's output, with the session's id and the
    // chunk's receipt, let go once the chunk is where it ends.
    using SessionOutput =
        std::function<void(const std::string& sessionId, std::string_view chunk, SendReceipt receipt)>;

    struct Setup {
        std::string sessionId;
        std::optional<std::string> stack;
        std::optional<std::string> suggestedCommand;
    };

    // What of a clone's or an install's output is kept for its error: the
    // last of it, well within one packet.
    static constexpr std::size_t kMaxKeptOutputBytes = 64 * 1024;

    explicit WorkspaceOrchestrator(Dependencies dependencies);

    // Throws WorkspaceError for a failed clone or install, LaunchError when a
    // tool or the shell cannot start, std::filesystem::filesystem_error when
    // the folder cannot be made.
    boost::asio::awaitable<Setup> setupWorkspace(std::optional<std::string> repoUrl, std::string path);

    // Opens a shell in the folder and types the dev command (the analysed
    // suggestion without one). `onOutput` is in place before anything is
    // typed, so no output of the command is lost; `privateInput` goes only
    // to the command's standard input.
    boost::asio::awaitable<std::string> startWorkspace(std::string path, std::optional<std::string> devCommand,
                                                       std::optional<std::string> privateInput = std::nullopt,
                                                       SessionOutput onOutput = {});

    // Returns when the program exits with 0; throws WorkspaceError with its
    // output otherwise, LaunchError when it cannot start.
    boost::asio::awaitable<void> runCommand(std::string executable, std::vector<std::string> arguments,
                                            std::optional<std::string> folder);

    static std::optional<std::string> installCommand(const std::string& folder);
    // The first of `toolFolders` that holds `name`; the first folder
    // followed by the name when none does.
    std::string resolveTool(const std::string& name) const;
    // The given folders, else "/opt/homebrew/bin/", the folders of the PATH
    // the terminal sessions get, then the usual folders not yet among them.
    std::vector<std::string> toolFolders() const;

    // Where Python requirements go when the system's Python is externally
    // managed: a virtual environment in the project.
    static constexpr std::string_view kVirtualEnvironment = ".venv";
    // Exits with 0 exactly when the running Python refuses installs of its own.
    static constexpr std::string_view kIsExternallyManaged =
        "import os, sys, sysconfig; "
        "sys.exit(0 if os.path.isfile(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')) else 1)";

private:
    boost::asio::awaitable<std::string> openSession(std::string folder);
    std::string searchPath() const;
    // The pip of the project's virtual environment, made first when the
    // system's Python is externally managed; nothing: the pip found.
    boost::asio::awaitable<std::optional<std::string>> pythonInstaller(std::string folder);
    template <class T, class F>
    boost::asio::awaitable<T> blocking(F work);

    Dependencies deps_;
};

}  // namespace bexil::workspace
