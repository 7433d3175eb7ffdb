#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "daemon/agents/AgentLineBuffer.hpp"
#include "daemon/agents/AgentSessionContext.hpp"
#include "daemon/agents/AgentStderrTail.hpp"
#include "daemon/agents/ForwardingEngine.hpp"
#include "daemon/agents/JsonRpcMessage.hpp"
#include "platform/ChildProcess.hpp"
#include "shared/protocol/AgentPermissionConfig.hpp"

namespace bexil::agents {

// The part the JSON-RPC drivers share: one child that speaks one JSON object
// per line on its standard input and output, the requests still waiting for
// their answers, and the log lines that follow the conversation. The driver
// says what each message means.
//
// The session is an actor: every operation and every handler of its child
// runs on `context.executor`, one at a time.
class JsonRpcAgentSession : public ForwardingEngine {
public:
    // The grace between closing standard input and SIGTERM.
    static constexpr Clock::Duration kTerminateGrace = std::chrono::milliseconds(3000);

    const std::string& id() const override { return id_; }
    const std::string& workspacePath() const override { return workspacePath_; }
    PermissionMode permissionMode() const { return permissionMode_; }
    bool isRunning() const { return isRunning_; }

protected:
    // `name` opens every log line; request ids count up from `firstRequestId`.
    JsonRpcAgentSession(std::string name, std::string id, std::string workspacePath, PermissionMode permissionMode,
                        AgentSessionContext context, std::int64_t firstRequestId, JsonRpcWriter writer);
    ~JsonRpcAgentSession() override;

    void log(const std::string& message) const;
    const char* modeText() const;

    // The detector's path; without a detector the first of `candidates`
    // that exists; nothing when neither finds it. `label` opens the log
    // lines. Blocks while the detector probes.
    std::optional<std::string> findCLI(std::string_view label, const std::vector<std::string>& candidates) const;
    // The looked-up program, or the launch error of a CLI found nowhere.
    std::string programToLaunch() const;
    // The home folder without the container part.
    std::string realHome() const;

    // Launches `program` in the expanded workspace with its handlers on the
    // strand; `pathLabel` names the program in the log. Throws LaunchError.
    void launchChild(std::string_view pathLabel, const std::string& program, std::vector<std::string> arguments,
                     EnvironmentMap environment, std::weak_ptr<JsonRpcAgentSession> weak);
    // Drops what is left of the output, closes the child's input and sends
    // SIGTERM after the grace.
    void stopChild();

    void sendRequest(const std::string& method, const boost::json::object& params);
    void writeJSON(const std::string& line);
    // The method of a request still waiting for its answer, which it no
    // longer waits for.
    std::optional<std::string> takePendingRequest(std::int64_t id);

    void interruptNow() override;

    // A response to one of our requests, with the request's method.
    virtual void handleResponse(const std::string& method, const boost::json::value& result) = 0;
    virtual void handleErrorResponse(const JsonRpcMessage& message) = 0;
    virtual void handleServerRequest(std::int64_t id, const std::string& method, const boost::json::object& params) = 0;
    virtual void handleNotification(const std::string& method, const boost::json::object& params) = 0;
    // The child is gone; its last output has been read.
    virtual void handleExit() = 0;
    // A piece of the child's standard error (also kept for endedReason).
    virtual void handleStderr(std::string_view) {}

    // The child went away without being asked to.
    bool hasEnded() const { return exitedOnItsOwn_; }
    // "Session ended", with the child's last lines of standard error.
    std::string endedReason() const;

    const std::string id_;
    const std::string workspacePath_;
    const PermissionMode permissionMode_;
    AgentSessionContext context_;

    std::shared_ptr<ChildProcess> process_;
    bool hasStdinPipe_ = false;
    bool isRunning_ = false;
    std::map<std::int64_t, std::string> pendingRequests_;
    std::string expandedPath_;
    const JsonRpcWriter writer_;

private:
    void processOutput(std::string_view chunk);
    void flushLineBuffer();
    void handleLine(const std::string& line);
    void handleResponseLine(std::int64_t id, const boost::json::value& result);

    const std::string name_;
    AgentStderrTail stderrTail_;
    bool exitedOnItsOwn_ = false;
    std::int64_t nextRequestId_;
    AgentLineBuffer lineBuffer_;
};

}  // namespace bexil::agents
