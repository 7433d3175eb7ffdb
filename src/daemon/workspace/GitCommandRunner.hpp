#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/workspace/ProcessRunner.hpp"
#include "platform/ProcessCommand.hpp"
#include "platform/ToolPaths.hpp"

namespace bexil::workspace {

// One git call: success exactly when git started and exited with 0; the
// output is standard output and standard error as git wrote them, without
// trailing white space, with URL credentials masked ("" when not UTF-8).
struct GitResult {
    bool success = false;
    std::string output;
};

// Runs the system's git with separate arguments in a folder. Git never
// waits on a prompt (no terminal prompt, standard input from the null
// device), only the common transports are allowed (no "ext::" helper can
// run a command), pathspecs are literal (a file name "*" names that file
// only), and a call that outlives its deadline is killed with its helpers.
class GitCommandRunner {
public:
    struct Options {
        std::chrono::seconds deadline{120};
    };

    // `environment` is the daemon's own; the runner adds git's safety
    // variables to it.
    GitCommandRunner(ProcessRunner& processes, ToolPaths tools, EnvironmentMap environment);
    GitCommandRunner(ProcessRunner& processes, ToolPaths tools, EnvironmentMap environment, Options options);

    // Never throws; a git that cannot start gives (false, the reason).
    boost::asio::awaitable<GitResult> runGitCommand(std::vector<std::string> arguments, std::string folder);

    // The child's environment: `environment` with the safety variables set.
    static EnvironmentMap gitEnvironment(EnvironmentMap environment);

private:
    ProcessRunner& processes_;
    ToolPaths tools_;
    EnvironmentMap environment_;
    Options options_;
};

}  // namespace bexil::workspace
