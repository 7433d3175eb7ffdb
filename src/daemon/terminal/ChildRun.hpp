#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/Clock.hpp"
#include "platform/ProcessLauncher.hpp"

namespace bexil::terminal {

struct ChildRunResult {
    std::string output;  // standard output, read to its end while the child ran
    ExitStatus status;
    bool timedOut = false;  // the child was sent SIGTERM for running too long
};

struct ChildRunOptions {
    // Written to standard input, which is then closed (the command's stdin
    // must be a pipe); wiped once handed on.
    std::optional<std::string> input;
    // With a clock: SIGTERM once `timeout` has passed and the child still runs.
    Clock* clock = nullptr;
    Clock::Duration timeout{};
};

// Runs a child to its end without blocking the caller's executor; standard
// error is read and dropped when it is a pipe of its own. Throws LaunchError.
boost::asio::awaitable<ChildRunResult> runChild(ProcessLauncher& launcher, ProcessCommand command,
                                                ChildRunOptions options = {});

}  // namespace bexil::terminal
