#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/util/SendReceipt.hpp"

namespace bexil {

// A complete child environment: the child sees exactly these variables.
using EnvironmentMap = std::map<std::string, std::string>;

// Where one of the child's standard streams goes.
enum class StdioMode {
    pipe,     // a pipe to the daemon
    null,     // the null device
    inherit,  // the daemon's own stream
    // Standard error only: the same pipe as standard output, so the two
    // arrive interleaved in the order the child wrote them. Elsewhere it
    // means the null device.
    sharedWithStdout,
};

// How a child ended.
struct ExitStatus {
    bool exited = true;  // false: ended by a signal
    int code = 0;        // exit code when exited
    int signal = 0;      // signal number when not exited

    // The exit code, or the signal number for a child ended by a signal.
    int terminationStatus() const noexcept { return exited ? code : signal; }
    bool operator==(const ExitStatus&) const = default;
};

// What to run. The executable is run as given, without a PATH search and
// without a shell; the caller resolves names and runs a shell itself when
// running a shell command is the job.
struct ProcessCommand {
    std::string executable;
    std::vector<std::string> arguments;  // after argv[0], which is the executable
    EnvironmentMap environment;          // the whole environment of the child
    std::string workingDirectory;        // empty: the daemon's own
    StdioMode stdinMode = StdioMode::pipe;
    StdioMode stdoutMode = StdioMode::pipe;
    StdioMode stderrMode = StdioMode::pipe;
    // Every child leads a process group of its own unless told otherwise, so
    // a signal to its group never reaches the daemon.
    bool newProcessGroup = true;
};

// Called on the owner's executor: the chunks of each stream in the order
// they were read, then, once, the exit, after every byte the child wrote to
// its pipes has been delivered. Each chunk comes with a receipt that stands
// for it until the reader lets it go; a launcher that paces stops reading
// while its receipts hold too much. The platform's own launcher paces
// nothing, so its receipts are empty.
struct ProcessHandlers {
    using Chunk = std::function<void(std::string_view chunk, SendReceipt receipt)>;
    Chunk onStdout;
    Chunk onStderr;
    std::function<void(const ExitStatus&)> onExit;
};

}  // namespace bexil
