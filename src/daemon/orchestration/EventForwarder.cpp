#include "daemon/orchestration/EventForwarder.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "daemon/agents/AgentText.hpp"
#include "daemon/sessions/EnginePackets.hpp"
#include "daemon/sessions/PermissionRequestSummary.hpp"
#include "shared/protocol/AgentToolType.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t kNoticeLength = 200;
constexpr std::size_t kQuestionPreviewLength = 100;

std::string prefix(std::string_view text, std::size_t characters) {
    return std::string(agents::text::prefixCharacters(text, characters));
}

std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

}  // namespace

std::shared_ptr<EventForwarder> EventForwarder::create(DaemonContext& context, AgentSessionBook& book,
                                                       const EngineSessionServices& services) {
    return std::shared_ptr<EventForwarder>(new EventForwarder(context, book, services));
}

EventForwarder::EventForwarder(DaemonContext& context, AgentSessionBook& book, const EngineSessionServices& services)
    : context_(context),
      daemon_(context.weakContext()),
      main_(context.mainExecutor()),
      book_(book),
      services_(services),
      liveActivity_(context, book, services.push) {}

std::string EventForwarder::workspaceName(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// --- the driver callbacks ---

template <class Handle>
void EventForwarder::post(Handle handle) {
    asio::post(main_, [weak = weak_from_this(), handle = std::move(handle)]() mutable {
        auto self = weak.lock();
        // The daemon's book and context stay for the whole event.
        auto daemon = self ? self->daemon_.lock() : nullptr;
        if (!daemon) return;
        try {
            handle(*self);
        } catch (const std::exception& e) {
            self->context_.log(std::string("engine event dropped: ") + e.what());
        }
    });
}

agents::OutputHandler EventForwarder::outputHandler(const Session& session) {
    std::weak_ptr<EventForwarder> weak = weak_from_this();
    return [weak, origin = std::make_shared<const Session>(session)](const std::string& output) {
        if (auto self = weak.lock())
            self->post([origin, output](EventForwarder& forwarder) mutable {
                forwarder.onOutput(*origin, std::move(output), nullptr);
            });
    };
}

agents::PacedOutputHandler EventForwarder::pacedOutputHandler(const Session& session) {
    std::weak_ptr<EventForwarder> weak = weak_from_this();
    return [weak, origin = std::make_shared<const Session>(session)](const std::string& output, SendReceipt receipt) {
        if (auto self = weak.lock())
            self->post([origin, output, receipt = std::move(receipt)](EventForwarder& forwarder) mutable {
                forwarder.onOutput(*origin, std::move(output), std::move(receipt));
            });
    };
}

agents::CompleteHandler EventForwarder::completeHandler(const Session& session) {
    std::weak_ptr<EventForwarder> weak = weak_from_this();
    return [weak, origin = std::make_shared<const Session>(session)](const std::string& message) {
        if (auto self = weak.lock())
            self->post([origin, message](EventForwarder& forwarder) mutable {
                forwarder.onComplete(*origin, std::move(message));
            });
    };
}

agents::AskUserHandler EventForwarder::askUserHandler(const Session& session) {
    std::weak_ptr<EventForwarder> weak = weak_from_this();
    return [weak, origin = std::make_shared<const Session>(session)](const std::string& questions,
                                                                     const std::vector<std::string>&) {
        if (auto self = weak.lock())
            self->post([origin, questions](EventForwarder& forwarder) { forwarder.onAskUser(*origin, questions); });
    };
}

agents::StatusUpdateHandler EventForwarder::statusHandler(const Session& session) {
    std::weak_ptr<EventForwarder> weak = weak_from_this();
    return [weak, origin = std::make_shared<const Session>(session)](const std::string& model, std::int64_t in,
                                                                     std::int64_t out, std::int64_t window) {
        if (auto self = weak.lock())
            self->post([origin, model, in, out, window](EventForwarder& forwarder) {
                forwarder.onStatus(*origin, model, in, out, window);
            });
    };
}

agents::PermissionRequestHandler EventForwarder::permissionHandler(const Session& session) {
    std::weak_ptr<EventForwarder> weak = weak_from_this();
    return [weak, origin = std::make_shared<const Session>(session)](
               const std::string& requestId, const std::string& toolName, const json::object& input) {
        if (auto self = weak.lock())
            self->post([origin, requestId, toolName, input](EventForwarder& forwarder) {
                forwarder.onPermissionRequest(*origin, requestId, toolName, input);
            });
    };
}

agents::FailureHandler EventForwarder::failureHandler(const Session& session) {
    std::weak_ptr<EventForwarder> weak = weak_from_this();
    return [weak, origin = std::make_shared<const Session>(session)](const std::string& reason) {
        if (auto self = weak.lock())
            self->post([origin, reason](EventForwarder& forwarder) mutable {
                forwarder.onFailure(*origin, std::move(reason));
            });
    };
}

agents::SessionIdHandler EventForwarder::sessionIdHandler() {
    std::weak_ptr<EventForwarder> weak = weak_from_this();
    return [weak](const std::string& cliSessionId) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->main_, [weak, cliSessionId] {
            auto self = weak.lock();
            if (self && self->services_.sessionFileWatcher)
                self->services_.sessionFileWatcher->addManagedSession(cliSessionId);
        });
    };
}

// --- the lanes of the context store and the task rows ---

void EventForwarder::enqueue(Lanes& lanes, const std::string& sessionId, Event event) {
    auto& queue = lanes[sessionId];
    queue.events.push_back(std::move(event));
    if (queue.draining) return;
    queue.draining = true;
    asio::co_spawn(main_, drain(lanes, sessionId), asio::detached);
}

void EventForwarder::record(const std::string& sessionId, Event event) {
    // Output before this record goes ahead of it; output after it goes to
    // a record of its own.
    handOverOutput(sessionId);
    pendingOutput_.erase(sessionId);
    enqueue(records_, sessionId, std::move(event));
}

void EventForwarder::recordOutput(const std::string& sessionId, const std::string& output) {
    if (!services_.contextSync) return;
    auto& pending = pendingOutput_[sessionId];
    const bool fresh = !pending;
    if (fresh) pending = std::make_shared<std::string>();
    std::size_t room = kMaxPendingRecord - std::min(kMaxPendingRecord, pending->size());
    if (room < output.size()) {
        // Cut at a character's start.
        while (room > 0 && (static_cast<unsigned char>(output[room]) & 0xC0) == 0x80) --room;
    }
    pending->append(output, 0, room);
    if (!fresh) return;
    // The first output after a quiet spell goes at once; what follows it
    // closely gathers until the spell's length has passed.
    const auto now = context_.clock().now();
    auto last = lastHandOver_.find(sessionId);
    if (last == lastHandOver_.end() || now - last->second >= kRecordGather) {
        enqueueOutput(sessionId);
        return;
    }
    std::weak_ptr<EventForwarder> weak = weak_from_this();
    gathering_[sessionId] = context_.clock().schedule(main_, last->second + kRecordGather - now, [weak, sessionId] {
        if (auto self = weak.lock()) self->handOverOutput(sessionId);
    });
}

void EventForwarder::handOverOutput(const std::string& sessionId) {
    auto gathering = gathering_.find(sessionId);
    if (gathering == gathering_.end()) return;
    gathering->second->cancel();
    gathering_.erase(gathering);
    enqueueOutput(sessionId);
}

void EventForwarder::enqueueOutput(const std::string& sessionId) {
    auto pending = pendingOutput_.find(sessionId);
    if (pending == pendingOutput_.end()) return;
    const auto now = context_.clock().now();
    // Sessions quiet for longer than the spell are forgotten here.
    std::erase_if(lastHandOver_, [&](const auto& entry) { return now - entry.second >= kRecordGather; });
    lastHandOver_[sessionId] = now;
    enqueue(records_, sessionId, [this, sync = services_.contextSync, sessionId, text = pending->second] {
        // From here on the session's output gathers for the next record.
        if (auto it = pendingOutput_.find(sessionId); it != pendingOutput_.end() && it->second == text)
            pendingOutput_.erase(it);
        return sync->recordOutput(sessionId, std::move(*text));
    });
}

void EventForwarder::recordUserMessage(const std::string& sessionId, std::string message) {
    auto sync = services_.contextSync;
    if (!sync) return;
    asio::dispatch(main_, [self = shared_from_this(), sync, sessionId, message = std::move(message)] {
        self->record(sessionId, [sync, sessionId, message] { return sync->recordUserMessage(sessionId, message); });
    });
}

void EventForwarder::createTask(const std::string& sessionId, Uuid workspaceId, std::string tabId,
                                std::string description, std::string engineType) {
    auto tasks = services_.tasks;
    if (!tasks) return;
    enqueue(taskRows_, sessionId,
            [this, tasks, sessionId, workspaceId, tabId = std::move(tabId), description = std::move(description),
             engineType = std::move(engineType)]() -> asio::awaitable<void> {
                auto task = co_await tasks->createTask(workspaceId, tabId, description, sessionId, engineType);
                if (task) book_.sessionTaskMap[sessionId] = task->id;
            });
}

void EventForwarder::queueTaskUpdate(const std::string& sessionId, AgentTask::TaskStatus status,
                                     std::optional<std::string> errorMessage) {
    if (!services_.tasks) return;
    enqueue(taskRows_, sessionId, [this, sessionId, status, errorMessage = std::move(errorMessage)] {
        return updateTask(sessionId, status, errorMessage);
    });
}

asio::awaitable<void> EventForwarder::drain(Lanes& lanes, std::string sessionId) {
    // The forwarder, and with it the daemon's book and context, stay for
    // the whole run of each event.
    auto self = shared_from_this();
    for (;;) {
        auto queue = lanes.find(sessionId);
        if (queue == lanes.end() || queue->second.events.empty()) break;
        auto event = std::move(queue->second.events.front());
        queue->second.events.pop_front();
        auto daemon = daemon_.lock();
        if (!daemon) break;
        try {
            auto handled = event();
            co_await std::move(handled);
        } catch (const std::exception& e) {
            context_.log(std::string("engine event dropped: ") + e.what());
        }
    }
    lanes.erase(sessionId);
}

// --- the events ---

void EventForwarder::storeAndSend(const std::string& sessionId, WSPacket packet) {
    book_.sessionLastEvent.insert_or_assign(sessionId, packet);
    context_.sendToLastActiveClient(packet);
}

asio::awaitable<void> EventForwarder::updateTask(const std::string& sessionId, AgentTask::TaskStatus status,
                                                 std::optional<std::string> errorMessage) {
    auto task = book_.sessionTaskMap.find(sessionId);
    if (task == book_.sessionTaskMap.end() || !services_.tasks) co_return;
    auto tasks = services_.tasks;
    auto id = task->second;
    co_await tasks->updateTaskStatus(id, status, std::move(errorMessage));
}

void EventForwarder::onOutput(const Session& session, std::string output, SendReceipt receipt) {
    WSPacket packet(WSAction::engineOutput, WSPacket::Payload{{"sessionId", session.sessionId},
                                                              {"output", std::move(output)},
                                                              {"engineType", session.engineType}});
    context_.sendPacedToLastActiveClient(packet, std::move(receipt));
    const std::string& text = packet.payload()->find("output")->second;
    recordOutput(session.sessionId, text);
    auto tool = fromActivityText(text);
    if (!tool) return;
    liveActivity_.sendLiveActivityUpdate(session.sessionId, "running", std::string(label(*tool)),
                                         std::string(iconName(*tool)), std::nullopt, "update", std::nullopt);
}

void EventForwarder::onFailure(const Session& session, std::string reason) {
    failures_[session.sessionId] = std::move(reason);
}

void EventForwarder::onComplete(const Session& session, std::string message) {
    std::optional<std::string> failure;
    if (auto found = failures_.find(session.sessionId); found != failures_.end()) {
        failure = std::move(found->second);
        failures_.erase(found);
    }
    // A turn ends once; a failure is told whenever it comes.
    if (!failure && !endedTurns_.insert(session.sessionId).second) return;
    askedUnanswered_.erase(session.sessionId);
    // The phone always sees the turn end, as a failure when it failed.
    if (failure && message.empty()) message = *failure;
    storeAndSend(session.sessionId,
                 turnEndPacket(session.sessionId, session.engineType, message, failure, session.workspaceId));

    if (failure) {
        // A failed turn or a vanished agent is never announced as a
        // finished task.
        liveActivity_.sendLiveActivityUpdate(session.sessionId, "error", "Stopped", "exclamationmark.triangle",
                                             prefix(*failure, kQuestionPreviewLength), "end",
                                             LiveActivityUpdates::alert("Agent task failed"));
        if (session.isClaude() && services_.push) {
            auto body = prefix(*failure, kNoticeLength);
            services_.push->showLocalNotification("Bexil - " + session.workspaceName, body);
            asio::co_spawn(context_.mainExecutor(),
                           services_.push->sendPush("Bexil - " + session.workspaceName, body, session.workspaceId),
                           asio::detached);
        }
        queueTaskUpdate(session.sessionId, AgentTask::TaskStatus::error, *failure);
    } else {
        liveActivity_.sendLiveActivityUpdate(session.sessionId, "completed", "Done", "checkmark.circle", std::nullopt,
                                             "end", LiveActivityUpdates::alert("Agent task completed"));
        if (session.isClaude() && services_.push) {
            auto body = prefix(message, kNoticeLength);
            services_.push->showLocalNotification("Bexil - " + session.workspaceName, body);
            asio::co_spawn(context_.mainExecutor(),
                           services_.push->notifyTaskCompleted(session.workspaceName, body, session.workspaceId),
                           asio::detached);
        }
        // Every engine's row ends its turn, not only Claude's.
        queueTaskUpdate(session.sessionId, AgentTask::TaskStatus::completed);
    }
    if (auto sync = services_.contextSync)
        record(session.sessionId,
               [sync, id = session.sessionId, message] { return sync->recordCompletion(id, message); });
}

void EventForwarder::onAskUser(const Session& session, const std::string& questions) {
    auto ask = askUserPacket(session.sessionId, session.engineType, questions);
    if (ask.codexApprovalType)
        book_.codexApprovalTypeCache.insert_or_assign(ask.codexApprovalType->first, ask.codexApprovalType->second);
    storeAndSend(session.sessionId, std::move(ask.packet));
    if (!askedUnanswered_.insert(session.sessionId).second) return;
    liveActivity_.sendLiveActivityUpdate(session.sessionId, "waiting", "Needs input", "questionmark.circle",
                                         prefix(questions, kQuestionPreviewLength), "update",
                                         LiveActivityUpdates::alert("Your agent needs input"));
    if (!session.isClaude()) return;
    if (services_.push) services_.push->notifyNeedsInput(session.workspaceName, questions, session.workspaceId);
    queueTaskUpdate(session.sessionId, AgentTask::TaskStatus::waiting);
}

void EventForwarder::onPermissionRequest(const Session& session, const std::string& requestId,
                                         const std::string& toolName, const json::object& input) {
    auto summary = permissionRequest::permissionRequestSummary(toolName, input);
    auto questions = permissionRequest::questionList(summary, toolName).value_or("[]");
    storeAndSend(session.sessionId,
                 WSPacket(WSAction::engineAskUser, WSPacket::Payload{{"sessionId", session.sessionId},
                                                                     {"questions", questions},
                                                                     {"engineType", "claude"},
                                                                     {"permissionRequestId", requestId},
                                                                     {"isPermission", "true"}}));
    if (!askedUnanswered_.insert(session.sessionId).second) return;
    liveActivity_.sendLiveActivityUpdate(session.sessionId, "waiting", "Permission", "lock.shield", summary, "update",
                                         LiveActivityUpdates::alert("Agent needs permission"));
    if (services_.push) services_.push->notifyNeedsInput(session.workspaceName, summary, session.workspaceId);
    queueTaskUpdate(session.sessionId, AgentTask::TaskStatus::waiting);
}

void EventForwarder::onStatus(const Session& session, const std::string& model, std::int64_t inputTokens,
                              std::int64_t outputTokens, std::int64_t contextWindow) {
    WSPacket::Payload payload{{"sessionId", session.sessionId},
                              {"model", model},
                              {"inputTokens", std::to_string(inputTokens)},
                              {"outputTokens", std::to_string(outputTokens)}};
    if (contextWindow > 0) payload["contextWindow"] = std::to_string(contextWindow);
    context_.sendToLastActiveClient(WSPacket(WSAction::engineStatus, std::move(payload)));
    if (!session.isClaude()) return;
    // A sum past the 64-bit range saturates instead of stopping the daemon.
    auto total = static_cast<double>(saturatingSum(inputTokens, outputTokens));
    double window = contextWindow >= 1 ? static_cast<double>(contextWindow)
                                       : (model.find("opus") != std::string::npos ? 1'000'000.0 : 200'000.0);
    book_.sessionContextPercent[session.sessionId] = total / window * 100.0;
}

}  // namespace bexil::orchestration
