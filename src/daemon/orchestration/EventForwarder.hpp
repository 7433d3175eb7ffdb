#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/agents/AIEngine.hpp"
#include "daemon/core/DaemonContext.hpp"
#include "daemon/sessions/AgentSessionBook.hpp"
#include "daemon/orchestration/EngineSessionServices.hpp"
#include "daemon/orchestration/LiveActivityUpdates.hpp"
#include "platform/Clock.hpp"

namespace bexil::orchestration {

// Turns what a session's driver reports into packets for the phone that
// spoke last, with replay of the last question or completion, Live
// Activity updates, notices, task-row updates and the context-store
// mirror. The driver callbacks it makes hold it weakly and hop to the main
// actor; the events of one session are handled one after the other, in
// the order the driver reported them, each at once as it arrives, since
// none of them waits. What goes to the context store runs
// in a lane of its own per session, in the same order, and so do the
// task-row requests: a slow store or backend never holds back the phone's
// packets.
class EventForwarder : public std::enable_shared_from_this<EventForwarder> {
public:
    // What a session's handlers carry.
    struct Session {
        std::string sessionId;
        // "claude" for the Claude branch, else the engine type's raw value.
        std::string engineType;
        std::optional<std::string> workspaceId;
        // The text after the last "/" of the workspace path.
        std::string workspaceName;
        bool isClaude() const { return engineType == "claude"; }
    };

    static std::shared_ptr<EventForwarder> create(DaemonContext& context, AgentSessionBook& book,
                                                  const EngineSessionServices& services);

    agents::OutputHandler outputHandler(const Session& session);
    // The same, with each chunk's receipt riding with its packet to the
    // phone's socket.
    agents::PacedOutputHandler pacedOutputHandler(const Session& session);
    agents::CompleteHandler completeHandler(const Session& session);
    agents::AskUserHandler askUserHandler(const Session& session);
    agents::StatusUpdateHandler statusHandler(const Session& session);
    agents::PermissionRequestHandler permissionHandler(const Session& session);
    agents::FailureHandler failureHandler(const Session& session);
    agents::SessionIdHandler sessionIdHandler();

    static std::string workspaceName(std::string_view path);

    // The user's prompt for the context store, behind the session's
    // earlier records; returns at once.
    void recordUserMessage(const std::string& sessionId, std::string message);

    // The phone's prompt or answer opens a turn of the session: a turn ends
    // once, and an end the agent reports again before the next one is
    // dropped, with its notices. Main actor.
    void openTurn(const std::string& sessionId) {
        endedTurns_.erase(sessionId);
        askedUnanswered_.erase(sessionId);
    }
    // The session is gone: nothing of its turns is kept.
    void forgetTurns(const std::string& sessionId) { openTurn(sessionId); }

    // The session's task row, made or updated behind its earlier task-row
    // requests; both return at once.
    void createTask(const std::string& sessionId, Uuid workspaceId, std::string tabId, std::string description,
                    std::string engineType);
    void queueTaskUpdate(const std::string& sessionId, AgentTask::TaskStatus status,
                         std::optional<std::string> errorMessage = std::nullopt);

private:
    using Event = std::function<boost::asio::awaitable<void>()>;
    using Origin = std::shared_ptr<const Session>;

    EventForwarder(DaemonContext& context, AgentSessionBook& book, const EngineSessionServices& services);

    // From the driver's actor: runs the event on the main actor. One
    // driver reports from one strand and the main actor runs what is
    // posted to it in order, so a session's events keep their order.
    template <class Handle>
    void post(Handle handle);
    struct Queue {
        std::deque<Event> events;
        bool draining = false;
    };
    using Lanes = std::map<std::string, Queue>;
    void enqueue(Lanes& lanes, const std::string& sessionId, Event event);
    boost::asio::awaitable<void> drain(Lanes& lanes, std::string sessionId);
    // Queues a context-store record of the session behind its earlier ones.
    void record(const std::string& sessionId, Event event);

    void onOutput(const Session& session, std::string output, SendReceipt receipt);
    // Adds output to the session's next context-store record. Within
    // kRecordGather of the session's last record, a record gathers output
    // until that time is up before it joins the session's lane, and takes
    // more until it runs: one record waits per session at a time, however
    // many chunks come meanwhile.
    void recordOutput(const std::string& sessionId, const std::string& output);
    // Puts the session's gathering record, if a gathering is under way,
    // into its lane now.
    void handOverOutput(const std::string& sessionId);
    // Puts the session's pending output into its lane as a record.
    void enqueueOutput(const std::string& sessionId);
    void onComplete(const Session& session, std::string message);
    void onFailure(const Session& session, std::string reason);
    void onAskUser(const Session& session, const std::string& questions);
    void onStatus(const Session& session, const std::string& model, std::int64_t inputTokens, std::int64_t outputTokens,
                  std::int64_t contextWindow);
    void onPermissionRequest(const Session& session, const std::string& requestId, const std::string& toolName,
                             const boost::json::object& input);

    void storeAndSend(const std::string& sessionId, WSPacket packet);
    boost::asio::awaitable<void> updateTask(const std::string& sessionId, AgentTask::TaskStatus status,
                                            std::optional<std::string> errorMessage = std::nullopt);

    DaemonContext& context_;
    std::weak_ptr<DaemonContext> daemon_;
    boost::asio::any_io_executor main_;
    AgentSessionBook& book_;
    EngineSessionServices services_;
    LiveActivityUpdates liveActivity_;
    Lanes records_;
    // Output gathered for each session's waiting record, at most
    // kMaxPendingRecord bytes; what comes past it is not recorded.
    static constexpr std::size_t kMaxPendingRecord = 1024 * 1024;
    std::map<std::string, std::shared_ptr<std::string>> pendingOutput_;
    // The store gathers seconds of output before it writes, so a short
    // wait here loses nothing and spares two trips to the store's strand
    // for every chunk of a fast agent.
    static constexpr std::chrono::milliseconds kRecordGather{100};
    std::map<std::string, std::unique_ptr<ScheduledTimer>> gathering_;
    std::map<std::string, Clock::TimePoint> lastHandOver_;
    Lanes taskRows_;
    // The reason of a failure reported just before the session's next
    // completion.
    std::map<std::string, std::string> failures_;
    // Sessions whose turn has ended and no prompt has come since.
    std::set<std::string> endedTurns_;
    // Sessions that asked for the user and have had no answer since: their
    // further questions reach the phone, while the push and the Live
    // Activity update of the first one stand for all of them.
    std::set<std::string> askedUnanswered_;
};

}  // namespace bexil::orchestration
