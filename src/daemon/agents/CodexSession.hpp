#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "daemon/agents/AIEngine.hpp"
#include "daemon/agents/AgentLineBuffer.hpp"
#include "daemon/agents/AgentSessionContext.hpp"
#include "daemon/agents/EngineActor.hpp"
#include "daemon/agents/CodexSentenceSplitter.hpp"
#include "daemon/agents/JsonRpcMessage.hpp"
#include "platform/ChildProcess.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::agents {

// Drives the Codex agent through its app server ("app-server --listen
// stdio://"): one child process, one Codex thread, a turn per prompt. Every
// message is one JSON object per line on the child's standard input and
// output.
//
// The session is an actor: every operation and every handler of its child
// runs on `context.executor`, one at a time.
class CodexSession final : public AIEngine, public EngineActor, public std::enable_shared_from_this<CodexSession> {
public:
    // The marker that tells the phone to replace the streamed sentences with
    // the final message that follows it.
    static constexpr std::string_view kClearMarker = "\xF0\x9F\x93\x8B" "CLEAR";
    // The grace between closing standard input and SIGTERM.
    static constexpr Clock::Duration kTerminateGrace = std::chrono::milliseconds(3000);

    CodexSession(std::string id, std::string workspacePath, PermissionMode permissionMode,
                 AgentSessionContext context);
    ~CodexSession();

    const std::string& id() const override { return id_; }
    AIEngineType engineType() const override { return AIEngineType::codex; }
    const std::string& workspacePath() const override { return workspacePath_; }
    PermissionMode permissionMode() const { return permissionMode_; }
    bool isRunning() const { return isRunning_; }

    boost::asio::awaitable<void> setCallbacks(OutputHandler onOutput, CompleteHandler onComplete) override;
    boost::asio::awaitable<void> setAskUserHandler(AskUserHandler onAskUser) override;
    // Installed by the session registry.
    boost::asio::awaitable<void> setStatusUpdateHandler(StatusUpdateHandler handler);

    // Throws LaunchError when the child cannot be started.
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> sendMessage(std::string text) override;
    boost::asio::awaitable<void> respondToQuestion(std::string answer) override;
    boost::asio::awaitable<void> interrupt() override;
    boost::asio::awaitable<void> terminate() override;
    // The phone's answer to a forwarded approval or question, as a JSON object
    // with "_approvalId", "_approvalType", "answer" and "_questionId".
    boost::asio::awaitable<void> handleApprovalAnswer(std::string answer);

    // The program to run: the detector's path, else the first known location
    // that exists, else the Homebrew default.
    std::string findCodexCLI() const;
    // The child's environment for the daemon environment and home folder.
    static EnvironmentMap buildEnvironment(const HostEnvironment& host);

private:
    void startNow();
    void handleApprovalAnswerNow(const std::string& answer);
    void sendMessageNow(const std::string& text);
    void respondToQuestionNow(const std::string& answer);
    void interruptNow();
    void terminateNow();
    // Message layer.
    void sendRequest(const std::string& method, const boost::json::object& params);
    void sendNotification(const std::string& method, const boost::json::object* params = nullptr);
    void sendResponse(std::int64_t id, const boost::json::object& result);
    void writeJSON(const std::string& line);

    // Output path.
    void processOutput(std::string_view chunk);
    void flushLineBuffer();
    void handleLine(const std::string& line);
    void handleResponse(std::int64_t id, const boost::json::value& result);
    void handleErrorResponse(const JsonRpcMessage& message);
    void handleExit();

    // Turns.
    void startTurn(const std::string& threadId, const std::string& text);
    void startHeldMessageAfterTurn();

    // Approvals and questions.
    void handleServerRequest(std::int64_t id, const std::string& method, const boost::json::object& params);
    void handleCommandApproval(std::int64_t id, const boost::json::object& params);
    void handleFileChangeApproval(std::int64_t id, const boost::json::object& params);
    void handleUserInputRequest(std::int64_t id, const boost::json::object& params);
    void handleElicitationRequest(std::int64_t id, const boost::json::object& params);
    void sendApprovalQuestion(const boost::json::array& questions);
    void respondToApprovalWithOption(std::int64_t id, const std::string& type, const std::string& option,
                                     const std::string& answer);
    void answerUnstructured(const std::string& answer);
    void recordApproval(std::int64_t id, std::string_view type);

    // Notifications and output.
    void handleNotification(const std::string& method, const boost::json::object& params);
    void handleItemStarted(const boost::json::object& item);
    void handleItemCompleted(const boost::json::object& item);
    void handleTurnCompleted(const boost::json::object& params);
    void handleTokenUsage(const boost::json::object& params);

    void emit(const std::string& text);
    void log(const std::string& message) const;
    const char* modeText() const;

    const std::string id_;
    const std::string workspacePath_;
    const PermissionMode permissionMode_;
    AgentSessionContext context_;

    std::shared_ptr<ChildProcess> process_;
    bool hasStdinPipe_ = false;
    bool isRunning_ = false;
    std::optional<std::string> threadId_;
    std::int64_t nextRequestId_ = 1;
    AgentLineBuffer lineBuffer_;
    OutputHandler onOutput_;
    CompleteHandler onComplete_;
    AskUserHandler onAskUser_;
    StatusUpdateHandler onStatusUpdate_;
    std::map<std::int64_t, std::string> pendingRequests_;
    std::optional<std::string> activeTurnId_;
    std::optional<std::string> pendingFirstMessage_;
    std::optional<std::string> pendingMessageAfterInterrupt_;
    // The held prompt waits for the turn's own end when its interrupt failed.
    bool startHeldMessageOnTurnEnd_ = false;
    std::map<std::int64_t, std::string> pendingApprovalTypes_;
    // The question ids of each open user-input request, for answers that
    // arrive without their structure.
    std::map<std::int64_t, std::vector<std::string>> pendingQuestionIds_;
    CodexSentenceSplitter agentMessageBuffer_;
    std::string lastAgentMessageContent_;
    bool hadToolAfterLastMessage_ = false;
    std::string lastModel_ = "codex";
    std::int64_t lastInputTokens_ = 0;
    std::int64_t lastOutputTokens_ = 0;
    std::int64_t lastContextWindow_ = 0;
    std::string expandedPath_;
    JsonRpcWriter writer_;
};

}  // namespace bexil::agents
