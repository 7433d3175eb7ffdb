#include "daemon/workspace/GitCommandRunner.hpp"

#include "daemon/workspace/ReplyText.hpp"
#include "daemon/workspace/UrlRedaction.hpp"
#include "shared/protocol/UnicodeText.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

GitCommandRunner::GitCommandRunner(ProcessRunner& processes, ToolPaths tools, EnvironmentMap environment)
    : GitCommandRunner(processes, std::move(tools), std::move(environment), Options{}) {}

GitCommandRunner::GitCommandRunner(ProcessRunner& processes, ToolPaths tools, EnvironmentMap environment,
                                   Options options)
    : processes_(processes),
      tools_(std::move(tools)),
      environment_(gitEnvironment(std::move(environment))),
      options_(options) {}

EnvironmentMap GitCommandRunner::gitEnvironment(EnvironmentMap environment) {
    environment["GIT_TERMINAL_PROMPT"] = "0";
    environment["GIT_ALLOW_PROTOCOL"] = "file:git:http:https:ssh";
    environment["GIT_LITERAL_PATHSPECS"] = "1";
    return environment;
}

asio::awaitable<GitResult> GitCommandRunner::runGitCommand(std::vector<std::string> arguments, std::string folder) {
    ProcessCommand command;
    command.executable = tools_.git;
    command.arguments = std::move(arguments);
    command.environment = environment_;
    command.workingDirectory = std::move(folder);
    command.stdinMode = StdioMode::null;
    command.stdoutMode = StdioMode::pipe;
    command.stderrMode = StdioMode::sharedWithStdout;
    ProcessLimits limits;
    limits.deadline = options_.deadline;
    auto running = processes_.run(std::move(command), limits);
    ProcessOutcome outcome = co_await std::move(running);

    GitResult result;
    if (outcome.launchError) {
        result.output = redactUrlCredentials(*outcome.launchError);
        co_return result;
    }
    std::string_view text = isValidUtf8(outcome.output) ? std::string_view(outcome.output) : std::string_view();
    result.output = redactUrlCredentials(trimTrailingWhitespace(text));
    if (outcome.timedOut) {
        if (!result.output.empty()) result.output += "\n";
        result.output += "git did not finish within " + std::to_string(options_.deadline.count()) + " seconds";
    }
    result.success = outcome.succeeded();
    co_return result;
}

}  // namespace bexil::workspace
