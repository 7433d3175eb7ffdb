#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/ChildProcess.hpp"
#include "platform/ProcessCommand.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {

// A program of this build run as a real child process, in a process group of
// its own, for end-to-end tests. Its standard output is kept as lines and
// its standard error as text; every wait takes a time limit. Whatever is
// still running of the group is killed when the object goes.
class RunningProgram {
public:
    using Timeout = std::chrono::milliseconds;

    // Starts `executable` with `arguments` and exactly `environment`. Throws
    // LaunchError when it cannot be started.
    RunningProgram(std::string executable, std::vector<std::string> arguments, EnvironmentMap environment);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    int pid() const;

    // PATH and the sanitizers' settings of this process, nothing else.
    static EnvironmentMap inheritedVariables();

    // Writes to standard input; closeInput() ends it.
    void write(std::string bytes);
    void closeInput();

    // The rest of the first output line that starts with `prefix`, waiting
    // for it; nothing when the time runs out or the output ends first.
    std::optional<std::string> waitForLine(std::string_view prefix, Timeout timeout = scaled(std::chrono::seconds(10)));
    // Complete lines of standard output so far.
    std::vector<std::string> outputLines() const;
    // Standard error so far.
    std::string errorText() const;
    // True once standard error holds `text`. A log line may reach the
    // reader after the packet it goes with: wait for it, never read at once.
    bool waitForErrorText(std::string_view text, Timeout timeout = scaled(std::chrono::seconds(10)));

    // The exit, once the program has ended and its output is read; nothing
    // when it runs on past the time limit.
    std::optional<ExitStatus> waitForExit(Timeout timeout = scaled(std::chrono::seconds(10)));
    bool signal(ProcessSignal signal);

    // Runs to the end with `input` on standard input; a program still
    // running at the limit is killed and its status is left empty.
    struct Result {
        std::optional<ExitStatus> status;
        std::vector<std::string> lines;
        std::string errorText;
    };
    static Result run(std::string executable, std::vector<std::string> arguments, EnvironmentMap environment,
                      std::string input = {}, Timeout timeout = scaled(std::chrono::seconds(10)));

private:
    struct Output {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::string partialLine;
        std::vector<std::string> lines;
        std::string errorText;
        std::optional<ExitStatus> exit;
        bool outputEnded = false;
    };

    void killGroup();

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<Output> output_;
    std::shared_ptr<ChildProcess> child_;
};

}  // namespace bexil::testing
