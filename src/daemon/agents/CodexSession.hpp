#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "daemon/agents/CodexSentenceSplitter.hpp"
#include "daemon/agents/JsonRpcAgentSession.hpp"
#include "daemon/agents/ModelRetryLimit.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::agents {

// Drives the Codex agent through its app server ("app-server --listen
// stdio://"): one child process, one Codex thread, a turn per prompt. Every
// message is one JSON object per line on the child's standard input and
// output. `start` throws LaunchError when the child cannot be started.
class CodexSession final : public JsonRpcAgentSession, public std::enable_shared_from_this<CodexSession> {
public:
    // The marker that tells the phone to replace the streamed sentences with
    // the final message that follows it.
    static constexpr std::string_view kClearMarker =
        "\xF0\x9F\x93\x8B"
        "CLEAR";

    // The completion text of a turn the app server did not start.
    static constexpr std::string_view kTurnNotStarted = "Codex could not start the turn";

    // Only shared-owned: the child's handlers reach the session weakly.
    static std::shared_ptr<CodexSession> create(std::string id, std::string workspacePath,
                                                PermissionMode permissionMode, AgentSessionContext context);
    ~CodexSession();

    AIEngineType engineType() const override { return AIEngineType::codex; }

    // The phone's answer to a forwarded approval or question, as a JSON object
    // with "_approvalId", "_approvalType", "answer" and "_questionId".
    boost::asio::awaitable<void> handleApprovalAnswer(std::string answer);

    // The program to run: the detector's path (without one, the first usual
    // location that holds it); nothing when it is found nowhere.
    std::optional<std::string> findCodexCLI() const;

private:
    CodexSession(std::string id, std::string workspacePath, PermissionMode permissionMode, AgentSessionContext context);

    ProgramLookup startLookup() override;
    void startNow() override;
    void sendMessageNow(const std::string& text) override;
    void respondToQuestionNow(const std::string& answer) override;
    void terminateNow() override;
    void askUserHandlerSet() override;
    void handleApprovalAnswerNow(const std::string& answer);
    // Message layer.
    void sendNotification(const std::string& method, const boost::json::object* params = nullptr);
    void sendResponse(std::int64_t id, const boost::json::object& result);

    // Input path.
    void handleResponse(const std::string& method, const boost::json::value& result) override;
    void handleErrorResponse(const JsonRpcMessage& message) override;
    void handleExit() override;

    // Turns.
    void startTurn(const std::string& threadId, const std::string& text);
    void startHeldMessageAfterTurn();
    void startNextHeldPrompt();

    // Approvals and questions.
    void handleServerRequest(std::int64_t id, const std::string& method, const boost::json::object& params) override;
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
    void handleNotification(const std::string& method, const boost::json::object& params) override;
    void handleItemStarted(const boost::json::object& item);
    void handleItemCompleted(const boost::json::object& item);
    void handleTurnCompleted(const boost::json::object& params);
    void handleTokenUsage(const boost::json::object& params);
    void giveUpRetrying();

    std::optional<std::string> threadId_;
    std::optional<std::string> activeTurnId_;
    std::optional<std::string> pendingFirstMessage_;
    // A thread/start or turn/start awaits its answer; prompts wait in
    // `heldPrompts_` meanwhile.
    bool startInFlight_ = false;
    std::deque<std::string> heldPrompts_;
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
    // The last error the server will not retry, for the failed turn's text.
    std::string lastTurnError_;
    std::set<std::string> shownWarnings_;
    ModelRetryLimit retryLimit_{context_.clock, context_.host};
    // The latest failure the app server is retrying after.
    std::string lastRetryError_;
    // The turn was ended by the retry bound; its own end is not shown again.
    bool abandonedTurn_ = false;
};

}  // namespace bexil::agents
