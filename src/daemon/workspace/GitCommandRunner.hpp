#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/workspace/GitConfigFiles.hpp"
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
// only), and a call runs as long as it runs: the user's git is never ended
// on a timer, only by a stop or at quit, with SIGTERM first so git removes
// its index.lock.
// At most `maxOutputBytes` of git's output is kept.
//
// A read-only call runs no program that a repository's config or attributes
// can name: no fsmonitor, external diff, textconv, filter driver, hook,
// pager, credential helper, askpass, signature check or transport. The
// repository may be a copied folder or an unpacked archive; looking at it
// must not run its code.
class GitCommandRunner {
public:
    // Nothing beyond a packet can reach the phone.
    static constexpr std::size_t kMaxOutputBytes = 1'048'576;

    struct Options {
        // None: a checkout through a slow filter may take as long as it
        // takes. Only a caller with a reason sets one.
        std::optional<std::chrono::seconds> deadline;
        std::size_t maxOutputBytes = kMaxOutputBytes;
        // Filter drivers are kept only from config files older than this
        // when they were read: a younger one may change again within the
        // same tick of the file system's clock.
        std::chrono::milliseconds configSettle{1000};
    };

    // `environment` is the daemon's own; the runner adds git's safety
    // variables to it.
    GitCommandRunner(ProcessRunner& processes, ToolPaths tools, EnvironmentMap environment);
    GitCommandRunner(ProcessRunner& processes, ToolPaths tools, EnvironmentMap environment, Options options);

    // A call that changes the repository, with git's own behaviour (hooks,
    // filters, credential helpers) for the user's repositories. Its output
    // past the cap is read and dropped: git is never cut off mid-write.
    // Never throws; a git that cannot start gives (false, the reason).
    boost::asio::awaitable<GitResult> runGitCommand(std::vector<std::string> arguments, std::string folder);

    // A call that only reads. Git is ended once its output reaches the cap,
    // and what it printed until then is its (successful) output.
    boost::asio::awaitable<GitResult> runReadOnlyGitCommand(std::vector<std::string> arguments, std::string folder);

    // Read-only calls in one folder, in turn, with the repository's filter
    // drivers looked up once for all of them. Stops after the first that
    // fails: the results end with it. The drivers of a work tree's top are
    // kept while none of the files its config comes from changes.
    boost::asio::awaitable<std::vector<GitResult>> runReadOnlyGitCommands(
        std::vector<std::vector<std::string>> commands, std::string folder);

    // Whether git reads only objects and refs for `arguments`, never a work
    // tree file, so no filter driver can run.
    static bool runsNoFilter(const std::vector<std::string>& arguments);

    // The child's environment: `environment` with the safety variables set.
    static EnvironmentMap gitEnvironment(EnvironmentMap environment);

    // `environment` with the settings that switch off every program git
    // could be told to run, and each filter driver of `filterDrivers`
    // emptied. They come after any the environment already holds, so they
    // win over them and over every config file.
    static EnvironmentMap readOnlyEnvironment(EnvironmentMap environment,
                                              const std::vector<std::string>& filterDrivers = {});

    // `arguments` with the options of a read-only call: no pager, and for
    // the commands that diff, no external diff, no textconv and no look
    // into a submodule's work tree (git would run status, with that
    // submodule's own config, inside it).
    static std::vector<std::string> readOnlyArguments(std::vector<std::string> arguments);

    // The driver names in the NUL-separated key list of
    // `git config -z --name-only --get-regexp '^filter\.'`.
    static std::vector<std::string> filterDriverNames(std::string_view keys);

private:
    // The filter drivers the config of the repository at `folder` defines,
    // or the failed result when they cannot all be known.
    boost::asio::awaitable<std::variant<std::vector<std::string>, GitResult>> filterDrivers(std::string folder);
    boost::asio::awaitable<GitResult> runReadOnly(std::vector<std::string> arguments, std::string folder,
                                                  const std::vector<std::string>& filterDrivers);
    boost::asio::awaitable<ProcessOutcome> launch(std::vector<std::string> arguments, std::string folder,
                                                  EnvironmentMap environment, bool readOnly);
    GitResult toResult(ProcessOutcome outcome, bool readOnly) const;
    // The states of the files the config of `folder` comes from (`entries`
    // as listed from `startedNs` on), when every one can be watched.
    boost::asio::awaitable<std::optional<FileStates>> configState(std::string folder,
                                                                  const std::vector<ConfigEntry>& entries,
                                                                  std::int64_t startedNs);

    struct KnownDrivers {
        FileStates inputs;
        std::vector<std::string> drivers;
    };
    struct DriverCache {
        std::mutex mutex;
        std::map<std::string, KnownDrivers, std::less<>> folders;
    };

    ProcessRunner& processes_;
    ToolPaths tools_;
    EnvironmentMap environment_;
    Options options_;
    std::unique_ptr<DriverCache> drivers_ = std::make_unique<DriverCache>();
};

}  // namespace bexil::workspace
