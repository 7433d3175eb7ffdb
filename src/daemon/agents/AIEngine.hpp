#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "shared/protocol/AIEngineType.hpp"
#include "shared/util/SendReceipt.hpp"

namespace bexil::agents {

// Callbacks through which a driver reports. Each runs on the driver's actor;
// the receiver hops to its own context before touching its state. An unset
// callback drops the event.
using OutputHandler = std::function<void(const std::string& text)>;
// Output with a receipt that stands for it until the receiver lets it go:
// a driver that paces its child reads no further than its receiver takes.
using PacedOutputHandler = std::function<void(const std::string& text, SendReceipt receipt)>;
// The end of a turn, and once more with kSessionEnded when the session ends.
using CompleteHandler = std::function<void(const std::string& text)>;
// A question list (JSON text, see AgentQuestion) and a list that is always
// empty.
using AskUserHandler = std::function<void(const std::string& questionsJson, const std::vector<std::string>& extra)>;
using StatusUpdateHandler = std::function<void(const std::string& model, std::int64_t inputTokens,
                                               std::int64_t outputTokens, std::int64_t contextWindow)>;
using PermissionRequestHandler =
    std::function<void(const std::string& requestId, const std::string& toolName, const boost::json::object& input)>;
using SessionIdHandler = std::function<void(const std::string& agentSessionId)>;
// A turn that could not start, or an agent that went away on its own: the
// reason, reported right before the completion that carries the same text,
// so a receiver never takes that completion for a finished task.
using FailureHandler = std::function<void(const std::string& reason)>;

inline constexpr std::string_view kSessionEnded = "Session ended";

// The one interface of every agent session driver. Each driver is an actor
// on a strand of its own: the operations run there one at a time, and
// callers await them from outside. Only `start` fails (with the launch
// error); none returns a value.
class AIEngine {
public:
    virtual ~AIEngine() = default;

    // The agent session id (the registry's key), the kind of agent, and the
    // folder it works in as the creator passed it ("~" not yet expanded).
    virtual const std::string& id() const = 0;
    virtual AIEngineType engineType() const = 0;
    virtual const std::string& workspacePath() const = 0;

    // Replaces both callbacks at once.
    virtual boost::asio::awaitable<void> setCallbacks(OutputHandler onOutput, CompleteHandler onComplete) = 0;
    virtual boost::asio::awaitable<void> setAskUserHandler(AskUserHandler onAskUser) = 0;
    virtual boost::asio::awaitable<void> setFailureHandler(FailureHandler onFailure) = 0;
    // Takes the place of the output callback for a driver that paces its
    // output; the others keep the output callback.
    virtual boost::asio::awaitable<void> setPacedOutputHandler(PacedOutputHandler) { co_return; }

    // Launches the agent; on success the greeting line is the first output.
    virtual boost::asio::awaitable<void> start() = 0;
    virtual boost::asio::awaitable<void> sendMessage(std::string text) = 0;
    // The user's answer to the agent's last question.
    virtual boost::asio::awaitable<void> respondToQuestion(std::string answer) = 0;
    // SIGINT to the agent's process, when there is one.
    virtual boost::asio::awaitable<void> interrupt() = 0;
    virtual boost::asio::awaitable<void> terminate() = 0;
};

}  // namespace bexil::agents
