#pragma once

#include <cstdint>
#include <deque>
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
#include "daemon/agents/JsonRpcMessage.hpp"
#include "platform/ChildProcess.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::agents {

// Drives the Gemini CLI in its agent client protocol mode ("--acp"):
// JSON-RPC 2.0, one object per line, over the child's standard input and
// output. The opening is initialize, authenticate, session/new,
// session/set_mode; then prompts go one at a time.
//
// The session is an actor: every operation and every handler of its child
// runs on `context.executor`, one at a time.
class GeminiSession final : public AIEngine, public EngineActor, public std::enable_shared_from_this<GeminiSession> {
public:
    enum class SessionState { launching, initializing, authenticating, creatingSession, settingMode, ready, prompting };

    // One open "session/request_permission".
    struct PendingPermission {
        std::int64_t rpcId = 0;
        std::string toolCallId;
        bool isAskUser = false;
        std::string title;
    };

    static constexpr Clock::Duration kTerminateGrace = std::chrono::milliseconds(3000);

    GeminiSession(std::string id, std::string workspacePath, PermissionMode permissionMode,
                  AgentSessionContext context);
    ~GeminiSession();

    const std::string& id() const override { return id_; }
    AIEngineType engineType() const override { return AIEngineType::gemini; }
    const std::string& workspacePath() const override { return workspacePath_; }
    PermissionMode permissionMode() const { return permissionMode_; }
    bool isRunning() const { return isRunning_; }
    SessionState state() const { return state_; }

    boost::asio::awaitable<void> setCallbacks(OutputHandler onOutput, CompleteHandler onComplete) override;
    boost::asio::awaitable<void> setAskUserHandler(AskUserHandler onAskUser) override;
    // Installed by the session registry.
    boost::asio::awaitable<void> setStatusUpdateHandler(StatusUpdateHandler handler);

    // Throws LaunchError when the child cannot be started.
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> sendMessage(std::string text) override;
    boost::asio::awaitable<void> respondToQuestion(std::string answer) override;
    boost::asio::awaitable<void> respondToGeminiPermission(std::int64_t rpcId, std::string answer);
    boost::asio::awaitable<void> interrupt() override;
    boost::asio::awaitable<void> terminate() override;

    std::string findGeminiCLI() const;
    static EnvironmentMap buildEnvironment(const HostEnvironment& host);
    static const char* stateName(SessionState state);

private:
    void startNow();
    void respondToGeminiPermissionNow(std::int64_t rpcId, const std::string& answer);
    void sendMessageNow(const std::string& text);
    void respondToQuestionNow(const std::string& answer);
    void interruptNow();
    void terminateNow();
    void sendRequest(const std::string& method, const boost::json::object& params);
    void sendResponse(std::int64_t id, const boost::json::object& result);
    void writeJSON(const std::string& line);

    void processOutput(std::string_view chunk);
    void flushLineBuffer();
    void handleLine(const std::string& line);
    void handleResponse(std::int64_t id, const boost::json::value& result);
    void handleErrorResponse(const JsonRpcMessage& message);
    void handleNotification(const std::string& method, const boost::json::object& params);
    void handleSessionUpdate(const boost::json::object& update);
    void handleExit();
    void finishPrompt();

    void handleServerRequest(std::int64_t id, const std::string& method, const boost::json::object& params);
    void handlePermissionRequest(std::int64_t id, const boost::json::object& params);
    void respondToPermission(std::int64_t id, bool isAskUser, const std::string& answer);

    void emit(const std::string& text);
    void log(const std::string& message) const;

    const std::string id_;
    const std::string workspacePath_;
    const PermissionMode permissionMode_;
    AgentSessionContext context_;

    std::shared_ptr<ChildProcess> process_;
    bool hasStdinPipe_ = false;
    bool isRunning_ = false;
    std::optional<std::string> sessionId_;
    std::int64_t nextRequestId_ = 100;
    AgentLineBuffer lineBuffer_;
    OutputHandler onOutput_;
    CompleteHandler onComplete_;
    AskUserHandler onAskUser_;
    StatusUpdateHandler onStatusUpdate_;
    std::map<std::int64_t, std::string> pendingRequests_;
    std::map<std::int64_t, PendingPermission> pendingPermissions_;
    std::optional<std::string> pendingFirstMessage_;
    std::optional<std::string> pendingAnswerMessage_;
    // Prompts that came while another was running, sent in order as each
    // running prompt ends.
    std::deque<std::string> queuedPrompts_;
    std::string lastModel_ = "gemini";
    const std::int64_t lastContextWindow_ = 1'000'000;
    SessionState state_ = SessionState::launching;
    std::string expandedPath_;
    JsonRpcWriter writer_{.jsonrpc2 = true};
};

}  // namespace bexil::agents
