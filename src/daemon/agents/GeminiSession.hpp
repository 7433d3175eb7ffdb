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

#include "daemon/agents/JsonRpcAgentSession.hpp"
#include "daemon/agents/ModelRetryLimit.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::agents {

// Drives the Gemini CLI in its agent client protocol mode ("--acp"):
// JSON-RPC 2.0, one object per line, over the child's standard input and
// output. The opening is initialize, authenticate, session/new,
// session/set_mode; then prompts go one at a time. `start` throws
// LaunchError when the child cannot be started.
class GeminiSession final : public JsonRpcAgentSession, public std::enable_shared_from_this<GeminiSession> {
public:
    enum class SessionState { launching, initializing, authenticating, creatingSession, settingMode, ready, prompting };

    // One open "session/request_permission".
    struct PendingPermission {
        std::int64_t rpcId = 0;
        std::string toolCallId;
        bool isAskUser = false;
        std::string title;
    };

    // Only shared-owned: the child's handlers reach the session weakly.
    static std::shared_ptr<GeminiSession> create(std::string id, std::string workspacePath,
                                                 PermissionMode permissionMode, AgentSessionContext context);
    ~GeminiSession();

    AIEngineType engineType() const override { return AIEngineType::gemini; }
    SessionState state() const { return state_; }

    boost::asio::awaitable<void> respondToGeminiPermission(std::int64_t rpcId, std::string answer);

    // As `CodexSession::findCodexCLI`.
    std::optional<std::string> findGeminiCLI() const;
    // The sign-in of those the CLI offers, read where Gemini CLI itself reads
    // it: the type chosen in ~/.gemini/settings.json, else what the
    // environment supports (the daemon's, over the login shell's
    // `loginShell`, over the one .env file the CLI loads for `folder`):
    // Vertex AI settings, GEMINI_API_KEY, a Google API key for Vertex AI,
    // then an existing OAuth login; nothing when none fits.
    static std::optional<std::string> chooseAuthMethod(const HostEnvironment& host,
                                                       const std::vector<std::string>& offered,
                                                       const std::string& folder = {},
                                                       const EnvironmentMap& loginShell = {});
    // The variables the sign-in is chosen from.
    static const std::vector<std::string>& signInVariables();
    // The variables of the .env file Gemini CLI loads for `folder`: the first
    // of ".gemini/.env" and ".env" from the folder up to the root, else in
    // the home folder.
    static EnvironmentMap dotEnvVariables(const std::string& folder, const std::string& home);
    // The first notice that a prompt has no answer yet.
    static constexpr std::chrono::seconds kQuietNotice{10};
    static const char* stateName(SessionState state);

private:
    GeminiSession(std::string id, std::string workspacePath, PermissionMode permissionMode,
                  AgentSessionContext context);

    ProgramLookup startLookup() override;
    void startNow() override;
    void sendMessageNow(const std::string& text) override;
    void respondToQuestionNow(const std::string& answer) override;
    void terminateNow() override;
    void askUserHandlerSet() override;
    void respondToGeminiPermissionNow(std::int64_t rpcId, const std::string& answer);
    void sendResponse(std::int64_t id, const boost::json::object& result);

    void handleResponse(const std::string& method, const boost::json::value& result) override;
    void handleErrorResponse(const JsonRpcMessage& message) override;
    void handleNotification(const std::string& method, const boost::json::object& params) override;
    void handleSessionUpdate(const boost::json::object& update);
    void handleExit() override;
    void handleStderr(std::string_view chunk) override;
    void failOpening(const std::string& reason);
    void startWaitingForModel();
    void stopWaitingForModel();
    void giveUpWaiting();
    // Ends the running prompt; a failed one reports its reason.
    void finishPrompt(std::optional<std::string> failure = std::nullopt);

    void handleServerRequest(std::int64_t id, const std::string& method, const boost::json::object& params) override;
    void handlePermissionRequest(std::int64_t id, const boost::json::object& params);
    void respondToPermission(std::int64_t id, bool isAskUser, const std::string& answer);

    // The sign-in variables of the user's login shell, read with the CLI's
    // path; the CLI started from a terminal would have them.
    EnvironmentMap loginShellVariables_;
    std::optional<std::string> sessionId_;
    std::map<std::int64_t, PendingPermission> pendingPermissions_;
    std::optional<std::string> pendingFirstMessage_;
    std::optional<std::string> pendingAnswerMessage_;
    // Prompts that came while another was running, sent in order as each
    // running prompt ends.
    std::deque<std::string> queuedPrompts_;
    std::string lastModel_ = "gemini";
    const std::int64_t lastContextWindow_ = 1'000'000;
    SessionState state_ = SessionState::launching;
    // Why the opening failed; every prompt is answered with it.
    std::optional<std::string> openingFailure_;
    std::set<std::string> shownToolCalls_;
    std::map<std::string, std::string> toolTitles_;
    ModelRetryLimit retryLimit_{context_.clock, context_.host};
    std::unique_ptr<ScheduledTimer> quietTimer_;
    std::string stderrLine_;
    // Prompts ended by the retry limit whose own answers are still to come.
    int abandonedPrompts_ = 0;
};

}  // namespace bexil::agents
