#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "daemon/agents/AIEngine.hpp"
#include "daemon/agents/AgentPathFinder.hpp"
#include "daemon/agents/EngineActor.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/ToolPaths.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::agents {

// Drives the agent CLIs without a driver of their own (aider, cursor,
// windsurf, amp, cline, copilot, custom commands, and gemini's one-shot
// mode): every prompt runs the CLI once with the prompt as one argument, and
// what it prints goes to the phone until it exits. Never asks a question.
//
// Each prompt looks the CLI up through the path finder, which may probe for
// seconds: give the engine an executor of the blocking pool.
class GenericCLIEngine final : public AIEngine,
                               public EngineActor,
                               public std::enable_shared_from_this<GenericCLIEngine> {
public:
    struct Dependencies {
        boost::asio::any_io_executor executor;
        ProcessLauncher& launcher;
        AgentPathFinder& pathFinder;
        HostEnvironment host;
        ToolPaths tools;
    };

    // Prompts are cut to this many characters.
    static constexpr std::size_t kMaxPromptCharacters = 262144;

    GenericCLIEngine(std::string id, AIEngineType engineType, std::string workspacePath, std::string command,
                     std::optional<std::string> apiKey, PermissionMode permissionMode, Dependencies dependencies);
    static std::shared_ptr<GenericCLIEngine> create(std::string id, AIEngineType engineType, std::string workspacePath,
                                                    std::string command, std::optional<std::string> apiKey,
                                                    PermissionMode permissionMode, Dependencies dependencies);

    const std::string& id() const override { return id_; }
    AIEngineType engineType() const override { return engineType_; }
    const std::string& workspacePath() const override { return workspacePath_; }

    boost::asio::awaitable<void> setCallbacks(OutputHandler onOutput, CompleteHandler onComplete) override;
    boost::asio::awaitable<void> setAskUserHandler(AskUserHandler onAskUser) override;
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> sendMessage(std::string text) override;
    // The answer runs as a new prompt.
    boost::asio::awaitable<void> respondToQuestion(std::string answer) override;
    boost::asio::awaitable<void> interrupt() override;
    boost::asio::awaitable<void> terminate() override;

    // Installed by the session registry; gemini output reports token usage.
    boost::asio::awaitable<void> setStatusUpdateHandler(StatusUpdateHandler handler);

    // The prompt made safe as one argument: no NUL characters, at most
    // kMaxPromptCharacters, no leading dashes or blanks, no trailing blanks.
    // Line breaks stay.
    static std::string cleanPrompt(std::string_view prompt);
    std::vector<std::string> buildArguments(const std::string& prompt) const;
    EnvironmentMap buildEnvironment() const;

    static void handlePlainOutput(std::string_view chunk, const OutputHandler& onOutput);
    static void handleStderrOutput(std::string_view chunk, const OutputHandler& onOutput);
    // One line of gemini output; runs on the actor.
    void handleLine(std::string_view line);

private:
    struct Launch;

    void sendNow(const std::string& text);
    void processOutput(Launch& launch, std::string_view text);
    void flushLineBuffer(Launch& launch);
    void handleGeminiEvent(std::string_view type, const boost::json::object& event);
    void output(const std::string& text) const;

    const std::string id_;
    const AIEngineType engineType_;
    const std::string workspacePath_;
    const std::string command_;
    const std::optional<std::string> apiKey_;
    const PermissionMode permissionMode_;
    ProcessLauncher& launcher_;
    AgentPathFinder& pathFinder_;
    const HostEnvironment host_;
    const ToolPaths tools_;

    bool isRunning_ = false;
    std::shared_ptr<ChildProcess> currentProcess_;
    OutputHandler onOutput_;
    CompleteHandler onComplete_;
    AskUserHandler onAskUser_;
    StatusUpdateHandler onStatusUpdate_;
};

}  // namespace bexil::agents
