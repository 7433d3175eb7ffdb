#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "daemon/agents/AgentPathFinder.hpp"
#include "daemon/agents/AgentStderrTail.hpp"
#include "daemon/agents/ForwardingEngine.hpp"
#include "daemon/agents/ModelRetryLimit.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/LineFramer.hpp"
#include "platform/ProcessLauncher.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::agents {

// Drives the Claude Code CLI for one agent session: one long-lived child in
// print mode with stream JSON on standard input and output. Prompts,
// answers and permission answers are JSON lines written to the child; its
// events become the callbacks of AIEngine plus permission requests, token
// usage and the CLI's own session id. Writes no log.
//
// An answer to the model's question goes back the way the CLI takes it: as
// the answers of the question's own permission request (every question of
// it gets the user's text), which the phone is not asked about; an answer
// with no question waiting is a prompt line.
class ClaudeCodeSession final : public ForwardingEngine, public std::enable_shared_from_this<ClaudeCodeSession> {
public:
    struct Dependencies {
        boost::asio::any_io_executor executor;  // the actor's strand is made on it
        ProcessLauncher& launcher;
        HostEnvironment host;  // the daemon's environment and home folder
        // Bounds a turn whose model API keeps failing; none: real time.
        Clock* clock = nullptr;
        // The agent detector, asked where the CLI is, on `blockingExecutor`
        // (none: on the actor); none: only the usual install folders.
        AgentPathFinder* pathFinder = nullptr;
        boost::asio::any_io_executor blockingExecutor = {};
    };

    ClaudeCodeSession(std::string id, std::string workspacePath, std::optional<std::string> aiContext,
                      PermissionMode permissionMode, Dependencies dependencies);
    static std::shared_ptr<ClaudeCodeSession> create(std::string id, std::string workspacePath,
                                                     std::optional<std::string> aiContext,
                                                     PermissionMode permissionMode, Dependencies dependencies);

    const std::string& id() const override { return id_; }
    AIEngineType engineType() const override { return AIEngineType::claude; }
    const std::string& workspacePath() const override { return workspacePath_; }

    using ForwardingEngine::sendMessage;
    // A prompt with images: `images` is JSON text, an array of base64 JPEGs.
    boost::asio::awaitable<void> sendMessage(std::string text, std::optional<std::string> images);
    // Answers a pending permission request: an answer containing "Deny"
    // denies, one containing "Always" also allows the tool from now on,
    // anything else allows once.
    boost::asio::awaitable<void> respondToPermission(std::string requestId, std::string answer);
    // Stores the three callbacks, then starts as `start` does; a launch
    // error reaches the caller.
    boost::asio::awaitable<void> startWithCallbacks(OutputHandler onOutput, CompleteHandler onComplete,
                                                    AskUserHandler onAskUser);

    // Installed by the session registry.
    boost::asio::awaitable<void> setPermissionRequestHandler(PermissionRequestHandler handler);
    boost::asio::awaitable<void> setSessionIdHandler(SessionIdHandler handler);

    // The CLI to run without a path finder: the first of the usual install
    // folders that holds it.
    std::optional<std::string> findClaudeCLI() const;
    std::vector<std::string> buildArguments() const;
    EnvironmentMap buildEnvironment() const;

    // The output path; runs on the actor. Public so the parser can be
    // measured on its own.
    void processOutput(std::string_view chunk);
    void flushLineBuffer();
    void handleLine(std::string_view line);

private:
    ProgramLookup startLookup() override;
    void startNow() override;
    void sendMessageNow(const std::string& text) override;
    void respondToQuestionNow(const std::string& answer) override;
    void interruptNow() override;
    void terminateNow() override;
    void sendNow(const std::string& text, const std::optional<std::string>& images);
    void writeLine(const boost::json::object& line);
    void addSessionId(boost::json::object& line) const;
    void handleAssistant(const boost::json::object& event);
    void handleResult(const boost::json::object& event);
    void handleToolUse(const boost::json::object& block);
    void handleControlRequest(const boost::json::object& event);
    void sendControlResponse(const std::string& requestId, bool allow, const boost::json::object* input);
    void writePromptLine(boost::json::value content);
    void answerQuestion(const std::string& requestId, boost::json::object input, const std::string& answer);
    void reportStatus();
    void handleProcessEnd();
    void handleApiRetry(const boost::json::object& event);
    void giveUpRetrying();
    // A failed turn: the failure once, as the completion's text.
    void failTurn(const std::string& reason);
    void emitText(const std::string& text);
    std::string realHome() const;

    const std::string id_;
    const std::string workspacePath_;
    const std::optional<std::string> aiContext_;
    const PermissionMode permissionMode_;
    ProcessLauncher& launcher_;
    const HostEnvironment host_;
    AgentPathFinder* const pathFinder_;

    std::shared_ptr<ChildProcess> process_;
    bool stdinOpen_ = false;  // `stdinPipe` is set
    bool isRunning_ = false;
    std::optional<std::string> sessionId_;
    PermissionRequestHandler onPermissionRequest_;
    SessionIdHandler onSessionId_;
    bool pendingAskUser_ = false;
    // The question's permission request, which its answer answers.
    struct QuestionRequest {
        std::string requestId;
        boost::json::object input;
    };
    std::optional<QuestionRequest> questionRequest_;
    // The model asked in this turn and its permission request is still to
    // come: an answer given meanwhile waits for it.
    bool questionRequestDue_ = false;
    std::optional<std::string> heldAnswer_;
    std::int64_t lastInputTokens_ = 0;
    std::int64_t lastOutputTokens_ = 0;
    std::string lastModel_;
    std::int64_t lastContextWindow_ = 0;
    LineFramer lineBuffer_;
    bool currentTurnHadOutput_ = false;
    std::map<std::string, boost::json::object> pendingPermissions_;
    std::set<std::string> alwaysAllowedTools_;
    // The CLI's last lines of standard error, for the failure when it ends.
    AgentStderrTail stderrTail_;
    // The CLI went away on its own; later prompts are answered with this.
    std::optional<std::string> endedReason_;
    bool lastOutputEndedLine_ = true;
    // The text of a "<synthetic>" assistant message, which repeats the
    // result's failure text.
    std::string syntheticText_;
    ModelRetryLimit retryLimit_;
    // The turn was ended by the retry bound; its own result is not shown.
    bool abandonedTurn_ = false;
    std::string lastRetryError_;
    int nextControlRequest_ = 0;
};

}  // namespace bexil::agents
