/*
 * Runs one child process and turns its output into calls on the driver's handlers. Output chunks
 * pass through the line buffer, each line is classified, and its kind picks the handler; a
 * response is first matched by id with the request that asked for it. Requests go the other way:
 * an id is taken, the method is remembered in pendingRequests_, and the line is written to the
 * child's input. A driver calls launchChild before it sends anything, since sendRequest drops
 * requests while there is no input pipe. The child's handlers hold the session weakly, so a
 * running child does not keep it alive.
 */
#include "daemon/agents/JsonRpcAgentSession.hpp"

#include "daemon/agents/AgentEnvironment.hpp"
#include "daemon/agents/AgentText.hpp"
#include "platform/ProcessSignals.hpp"

namespace bexil::agents {

JsonRpcAgentSession::JsonRpcAgentSession(std::string name, std::string id, std::string workspacePath,
                                         PermissionMode permissionMode, AgentSessionContext context,
                                         std::int64_t firstRequestId, JsonRpcWriter writer)
    : ForwardingEngine(context.executor, context.blockingExecutor),
      id_(std::move(id)),
      workspacePath_(std::move(workspacePath)),
      permissionMode_(permissionMode),
      context_(std::move(context)),
      writer_(writer),
      name_(std::move(name)),
      nextRequestId_(firstRequestId) {
    // log reads name_, id_ and context_, so it can run only here, once all the members are built.
    log(std::string("init permissionMode=") + modeText() + " workspace=" + workspacePath_);
}

JsonRpcAgentSession::~JsonRpcAgentSession() = default;

void JsonRpcAgentSession::log(const std::string& message) const {
    context_.log("[" + name_ + ":" + std::string(text::prefixCharacters(id_, 8)) + "] " + message);
}

const char* JsonRpcAgentSession::modeText() const {
    return permissionMode_ == PermissionMode::safe ? "safe" : "dangerous";
}

std::string JsonRpcAgentSession::realHome() const { return AgentEnvironment::realHome(context_.host.homeDirectory); }

// With a path finder the candidates are not tried, even when the finder comes back with nothing.
// Without one their order is the precedence.
std::optional<std::string> JsonRpcAgentSession::findCLI(std::string_view label,
                                                        const std::vector<std::string>& candidates) const {
    const std::string prefix(label);
    // Launched from where detection finds it: one lookup serves both.
    if (context_.pathFinder) {
        if (auto path = context_.pathFinder->findPath(engineType())) {
            log(prefix + ": using AgentDetector path=" + *path);
            return path;
        }
    } else {
        for (auto& path : candidates) {
            if (pathExists(path)) {
                log(prefix + ": found at " + path);
                return path;
            }
        }
    }
    log(prefix + ": not found");
    return std::nullopt;
}

// The lookup must have filled program_ before this is called; while it is empty, the call throws
// instead of launching.
std::string JsonRpcAgentSession::programToLaunch() const {
    if (!program_) throw notInstalledError(engineType());
    return *program_;
}

// If launch throws, process_ and the running flags keep their earlier values, because they are set
// only after it returns; expandedPath_ has already changed by then.
void JsonRpcAgentSession::launchChild(std::string_view pathLabel, const std::string& program,
                                      std::vector<std::string> arguments, EnvironmentMap environment,
                                      std::weak_ptr<JsonRpcAgentSession> weak) {
    expandedPath_ = AgentEnvironment::expandTilde(workspacePath_, context_.host.homeDirectory);
    log("start: " + std::string(pathLabel) + "=" + program + " expandedPath=" + expandedPath_);

    ProcessCommand spec;
    spec.executable = program;
    spec.arguments = std::move(arguments);
    spec.workingDirectory = expandedPath_;
    spec.environment = std::move(environment);

    auto systemLog = context_.systemLog;
    auto write = [systemLog](const std::string& line) {
        if (systemLog) systemLog->write(LogLevel::info, line);
    };
    ProcessHandlers handlers;
    handlers.onStdout = [weak](std::string_view chunk, SendReceipt receipt) {
        if (auto self = weak.lock()) self->withReceipt(std::move(receipt), [&] { self->processOutput(chunk); });
    };
    // The log line is written before the weak pointer is tried, so standard error still reaches
    // the system log after the session is gone. The write function therefore captures the log
    // itself and not the session.
    handlers.onStderr = [weak, write, stderrTag = "[" + name_ + ":stderr] "](std::string_view chunk,
                                                                             SendReceipt receipt) {
        if (chunk.empty()) return;
        write(stderrTag + std::string(chunk));
        if (auto self = weak.lock()) {
            // The tail is extended before the driver sees the chunk, so a handleStderr that calls
            // endedReason finds this text in it.
            self->stderrTail_.append(chunk);
            self->withReceipt(std::move(receipt), [&] { self->handleStderr(chunk); });
        }
    };
    handlers.onExit = [weak, write,
                       exitTag = "[" + name_ + "] process terminated with status "](const ExitStatus& status) {
        write(exitTag + std::to_string(status.terminationStatus()));
        if (auto self = weak.lock()) {
            // The order matters: a last line without a line break is handled first, then the exit
            // is judged, and handleExit comes last, so the driver has every message and can ask
            // hasEnded.
            self->flushLineBuffer();
            // isRunning_ still being set means nobody announced a stop. Nothing in this class
            // clears the flag, so a driver that stops the child on purpose has to clear it before
            // the exit arrives, or hasEnded reports true.
            self->exitedOnItsOwn_ = self->isRunning_;
            self->handleExit();
        }
    };

    auto child = context_.launcher->launch(spec, strand_, std::move(handlers));
    log("start: process launched pid=" + std::to_string(child->pid()));
    process_ = std::move(child);
    hasStdinPipe_ = true;
    isRunning_ = true;
    exitedOnItsOwn_ = false;
}

// With an empty tail the reason is the plain text, without a trailing colon.
std::string JsonRpcAgentSession::endedReason() const {
    std::string reason(kSessionEnded);
    if (!stderrTail_.empty()) reason += ": " + stderrTail_.text();
    return reason;
}

void JsonRpcAgentSession::stopChild() {
    // The unfinished line is dropped so that the flush on exit does not hand the driver half a
    // message from before the stop.
    lineBuffer_.clear();
    if (process_) {
        // End of input gives the child a chance to finish by itself; the signal follows only after
        // the grace. process_ stays set, and isRunning_ is left to the driver.
        process_->closeStdin();
        sendSignalsWithGrace(process_, *context_.clock, {{kTerminateGrace, ProcessSignal::terminate}});
    }
}

void JsonRpcAgentSession::interruptNow() {
    // Only the signal goes out. Pending requests stay in the map, so answers that still arrive are
    // matched as usual.
    if (process_) process_->signal(ProcessSignal::interrupt);
}

// --- writing ---

void JsonRpcAgentSession::sendRequest(const std::string& method, const boost::json::object& params) {
    if (!hasStdinPipe_) {
        log("sendRequest: no stdin pipe for method=" + method);
        return;
    }
    auto id = nextRequestId_++;
    // The method is recorded before the line is written, so an answer always finds its entry. With
    // a first id of 1 the requests go out as 1, 2, 3, and the id is the only link back to the
    // method.
    pendingRequests_[id] = method;
    log(">>> request id=" + std::to_string(id) + " method=" + method);
    writeJSON(writer_.request(id, method, params));
}

void JsonRpcAgentSession::writeJSON(const std::string& line) {
    // The line must already end in a line break, as the JsonRpcWriter results do; none is added
    // here.
    if (process_) process_->write(line);
}

std::optional<std::string> JsonRpcAgentSession::takePendingRequest(std::int64_t id) {
    auto pending = pendingRequests_.find(id);
    if (pending == pendingRequests_.end()) return std::nullopt;
    // The text is moved out before erase destroys the entry. A second call with the same id gives
    // nothing, which is how a repeated response comes to be ignored.
    auto method = std::move(pending->second);
    pendingRequests_.erase(pending);
    return method;
}

// --- reading ---

void JsonRpcAgentSession::processOutput(std::string_view chunk) {
    // A chunk can end in the middle of a line; the buffer keeps the rest until a later chunk or
    // the flush on exit.
    for (auto& line : lineBuffer_.append(chunk)) handleLine(line);
}

void JsonRpcAgentSession::flushLineBuffer() {
    if (auto rest = lineBuffer_.flush()) handleLine(*rest);
}

void JsonRpcAgentSession::handleLine(const std::string& line) {
    auto message = JsonRpcMessage::classify(line);
    using Kind = JsonRpcMessage::Kind;
    switch (message.kind) {
    case Kind::notAnObject: {
        // Text the CLI writes on the protocol stream (a sign-in prompt, say)
        // is never read as a message; a message glued to its end still is.
        log("<<< non-protocol output: " + std::string(text::prefixCharacters(line, 200)));
        // For a line such as Sign in: {"id":1,"result":{}} the first brace is at position 9, and
        // the text from there is handled as a response. The brace > 0 test ends the recursion: the
        // shortened line starts with its brace, so if it is no object either, it is only logged.
        auto brace = line.find('{');
        if (brace != std::string::npos && brace > 0) handleLine(line.substr(brace));
        return;
    }
    case Kind::response: {
        if (!message.id) {
            log("<<< response with unparseable id: " + message.idText());
            return;
        }
        // This only looks the method up for the log; handleResponseLine removes the entry.
        auto pending = pendingRequests_.find(*message.id);
        log("<<< response id=" + std::to_string(*message.id) +
            " for method=" + (pending != pendingRequests_.end() ? pending->second : "?"));
        handleResponseLine(*message.id, message.result);
        return;
    }
    case Kind::serverRequest:
        if (!message.id) {
            log("<<< server request with unparseable id: " + message.idText());
            return;
        }
        handleServerRequest(*message.id, message.method, message.params);
        return;
    // The pending entry is not removed on this path. The driver calls takePendingRequest when it
    // wants the method, and otherwise the entry stays in the map.
    case Kind::errorResponse: handleErrorResponse(message); return;
    case Kind::notification: handleNotification(message.method, message.params); return;
    case Kind::unrecognized: log("<<< unrecognized message: " + std::string(text::prefixCharacters(line, 300))); return;
    }
}

void JsonRpcAgentSession::handleResponseLine(std::int64_t id, const boost::json::value& result) {
    // The entry is gone before the driver runs, so handleResponse may send new requests freely. An
    // unknown or already answered id stops here.
    auto method = takePendingRequest(id);
    if (!method) {
        log("handleResponse: no pending request for id=" + std::to_string(id));
        return;
    }
    handleResponse(*method, result);
}

}  // namespace bexil::agents
