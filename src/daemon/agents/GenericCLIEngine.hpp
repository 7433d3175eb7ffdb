#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "daemon/agents/AgentPathFinder.hpp"
#include "daemon/agents/ForwardingEngine.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/ToolPaths.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::agents {

// Drives the agent CLIs without a driver of their own (aider, cursor,
// windsurf, amp, cline, copilot, custom commands, and gemini's one-shot
// mode): every prompt runs the CLI once with the prompt as one argument, and
// what it prints goes to the phone until it exits. Never asks a question;
// gemini output reports token usage to the status handler.
//
// Each prompt looks the CLI up through the path finder, which may probe for
// seconds: the lookup runs on the blocking executor.
class GenericCLIEngine final : public ForwardingEngine, public std::enable_shared_from_this<GenericCLIEngine> {
public:
    struct Dependencies {
        boost::asio::any_io_executor executor;
        ProcessLauncher& launcher;
        AgentPathFinder& pathFinder;
        HostEnvironment host;
        ToolPaths tools;
        // Where the CLI lookups run; none: on `executor`.
        boost::asio::any_io_executor blockingExecutor = {};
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

    // The prompt made safe as one argument: no NUL characters, at most
    // kMaxPromptCharacters, no leading dashes or blanks, no trailing blanks.
    // Line breaks stay.
    static std::string cleanPrompt(std::string_view prompt);
    std::vector<std::string> buildArguments(const std::string& prompt) const;
    EnvironmentMap buildEnvironment() const;

    // What of a chunk goes to the phone; empty: nothing.
    static std::string plainOutput(std::string_view chunk);
    static std::string stderrOutput(std::string_view chunk);
    // One line of gemini output; runs on the actor.
    void handleLine(std::string_view line);

private:
    struct Launch;

    ProgramLookup promptLookup() override;
    void startNow() override;
    void sendMessageNow(const std::string& text) override;
    // The answer runs as a new prompt.
    void respondToQuestionNow(const std::string& answer) override;
    void interruptNow() override;
    void terminateNow() override;
    void processOutput(Launch& launch, std::string_view text);
    void flushLineBuffer(Launch& launch);
    void handleGeminiEvent(std::string_view type, const boost::json::object& event);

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
    // What the current child reports with.
    std::shared_ptr<Launch> currentLaunch_;
};

}  // namespace bexil::agents
