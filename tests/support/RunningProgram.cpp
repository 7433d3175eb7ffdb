#include "support/RunningProgram.hpp"

#include <signal.h>
#include <unistd.h>

#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/Eventually.hpp"

extern char** environ;

namespace bexil::testing {

EnvironmentMap RunningProgram::inheritedVariables() {
    EnvironmentMap variables{{"PATH", "/usr/bin:/bin"}};
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        auto name = text.substr(0, equals);
        if (name == "PATH" || name.ends_with("SAN_OPTIONS"))
            variables[std::string(name)] = std::string(text.substr(equals + 1));
    }
    return variables;
}

RunningProgram::RunningProgram(std::string executable, std::vector<std::string> arguments, EnvironmentMap environment)
    : work_(io_.get_executor()), output_(std::make_shared<Output>()) {
    ProcessCommand command;
    command.executable = std::move(executable);
    command.arguments = std::move(arguments);
    command.environment = std::move(environment);

    ProcessHandlers handlers;
    handlers.onStdout = [output = output_](std::string_view chunk, SendReceipt) {
        std::lock_guard lock(output->mutex);
        output->partialLine.append(chunk);
        for (auto end = output->partialLine.find('\n'); end != std::string::npos;
             end = output->partialLine.find('\n')) {
            output->lines.push_back(output->partialLine.substr(0, end));
            output->partialLine.erase(0, end + 1);
        }
        output->changed.notify_all();
    };
    handlers.onStderr = [output = output_](std::string_view chunk, SendReceipt) {
        std::lock_guard lock(output->mutex);
        output->errorText.append(chunk);
        output->changed.notify_all();
    };
    handlers.onExit = [output = output_](const ExitStatus& status) {
        std::lock_guard lock(output->mutex);
        if (!output->partialLine.empty()) output->lines.push_back(std::move(output->partialLine));
        output->partialLine.clear();
        output->exit = status;
        output->changed.notify_all();
    };

    PosixProcessLauncher launcher;
    child_ = launcher.launch(command, io_.get_executor(), std::move(handlers));
    thread_ = std::thread([this] { io_.run(); });
}

RunningProgram::~RunningProgram() {
    killGroup();
    waitForExit(scaled(std::chrono::seconds(5)));
    // What the program started may outlive it in its group.
    ::kill(-child_->pid(), SIGKILL);
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

int RunningProgram::pid() const { return child_->pid(); }

void RunningProgram::write(std::string bytes) { child_->write(std::move(bytes)); }

void RunningProgram::closeInput() { child_->closeStdin(); }

std::optional<std::string> RunningProgram::waitForLine(std::string_view prefix, Timeout timeout) {
    std::unique_lock lock(output_->mutex);
    std::optional<std::string> found;
    output_->changed.wait_for(lock, timeout, [&] {
        for (const auto& line : output_->lines) {
            if (line.starts_with(prefix)) {
                found = line.substr(prefix.size());
                return true;
            }
        }
        return output_->exit.has_value();
    });
    return found;
}

std::vector<std::string> RunningProgram::outputLines() const {
    std::lock_guard lock(output_->mutex);
    return output_->lines;
}

std::string RunningProgram::errorText() const {
    std::lock_guard lock(output_->mutex);
    return output_->errorText;
}

bool RunningProgram::waitForErrorText(std::string_view text, Timeout timeout) {
    std::unique_lock lock(output_->mutex);
    return output_->changed.wait_for(lock, timeout, [&] {
        return output_->errorText.find(text) != std::string::npos || output_->exit.has_value();
    }) && output_->errorText.find(text) != std::string::npos;
}

std::optional<ExitStatus> RunningProgram::waitForExit(Timeout timeout) {
    std::unique_lock lock(output_->mutex);
    output_->changed.wait_for(lock, timeout, [&] { return output_->exit.has_value(); });
    return output_->exit;
}

bool RunningProgram::signal(ProcessSignal signal) { return child_->signal(signal); }

void RunningProgram::killGroup() {
    if (child_->isRunning()) child_->signalGroup(ProcessSignal::kill);
}

RunningProgram::Result RunningProgram::run(std::string executable, std::vector<std::string> arguments,
                                           EnvironmentMap environment, std::string input, Timeout timeout) {
    RunningProgram program(std::move(executable), std::move(arguments), std::move(environment));
    program.write(std::move(input));
    program.closeInput();
    Result result;
    result.status = program.waitForExit(timeout);
    result.lines = program.outputLines();
    result.errorText = program.errorText();
    return result;
}

}  // namespace bexil::testing
