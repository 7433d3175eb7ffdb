#include "daemon/agents/CodexSession.hpp"

#include "daemon/agents/AgentEnvironment.hpp"
#include "daemon/agents/AgentText.hpp"
#include "daemon/agents/JsonMember.hpp"
#include "platform/ProcessSignals.hpp"
#include "shared/util/Json.hpp"

namespace bexil::agents {
namespace {

std::string orNil(const std::optional<std::string>& value) { return value ? *value : "nil"; }

}  // namespace

CodexSession::CodexSession(std::string id, std::string workspacePath, PermissionMode permissionMode,
                           AgentSessionContext context)
    : EngineActor(context.executor),
      id_(std::move(id)),
      workspacePath_(std::move(workspacePath)),
      permissionMode_(permissionMode),
      context_(std::move(context)) {
    log(std::string("init permissionMode=") + modeText() + " workspace=" + workspacePath_);
}

CodexSession::~CodexSession() = default;

const char* CodexSession::modeText() const { return permissionMode_ == PermissionMode::safe ? "safe" : "dangerous"; }

void CodexSession::log(const std::string& message) const {
    context_.log("[CodexSession:" + std::string(text::prefixCharacters(id_, 8)) + "] " + message);
}

void CodexSession::emit(const std::string& text) {
    if (onOutput_) onOutput_(text);
}

std::string CodexSession::findCodexCLI() const {
    if (context_.pathFinder) {
        if (auto path = context_.pathFinder->findPath(AIEngineType::codex)) {
            log("findCodexCLI: using AgentDetector path=" + *path);
            return *path;
        }
    }
    auto home = AgentEnvironment::withoutContainer(context_.host.homeDirectory);
    if (home.empty()) home = context_.host.homeDirectory;
    for (auto& path : {std::string("/Applications/Codex.app/Contents/Resources/codex"),
                       std::string("/opt/homebrew/bin/codex"), home + "/.local/bin/codex",
                       std::string("/usr/local/bin/codex")}) {
        if (pathExists(path)) {
            log("findCodexCLI: found at " + path);
            return path;
        }
    }
    log("findCodexCLI: not found, defaulting to /opt/homebrew/bin/codex");
    return "/opt/homebrew/bin/codex";
}

EnvironmentMap CodexSession::buildEnvironment(const HostEnvironment& host) {
    return AgentEnvironment::toolFolderEnvironment(host, false);
}

void CodexSession::startNow() {
    expandedPath_ = AgentEnvironment::expandTilde(workspacePath_, context_.host.homeDirectory);
    auto codexPath = findCodexCLI();
    log("start: codexPath=" + codexPath + " expandedPath=" + expandedPath_);

    ProcessCommand spec;
    spec.executable = codexPath;
    spec.arguments = {"app-server", "--listen", "stdio://"};
    spec.workingDirectory = expandedPath_;
    spec.environment = buildEnvironment(context_.host);

    std::weak_ptr<CodexSession> weak = weak_from_this();
    auto systemLog = context_.systemLog;
    auto write = [systemLog](const std::string& line) {
        if (systemLog) systemLog->write(LogLevel::info, line);
    };
    ProcessHandlers handlers;
    handlers.onStdout = [weak](std::string_view chunk) {
        if (auto self = weak.lock()) self->processOutput(chunk);
    };
    handlers.onStderr = [write](std::string_view chunk) {
        if (!chunk.empty()) write("[CodexSession:stderr] " + std::string(chunk));
    };
    handlers.onExit = [weak, write](const ExitStatus& status) {
        write("[CodexSession] process terminated with status " + std::to_string(status.terminationStatus()));
        if (auto self = weak.lock()) {
            self->flushLineBuffer();
            self->handleExit();
        }
    };

    auto child = context_.launcher->launch(spec, strand_, std::move(handlers));
    log("start: process launched pid=" + std::to_string(child->pid()));
    process_ = std::move(child);
    hasStdinPipe_ = true;
    isRunning_ = true;
    if (onOutput_) onOutput_(greeting(AIEngineType::codex) + "\n");

    boost::json::object clientInfo{{"name", "bexil_macos"}, {"version", "1.0"}};
    sendRequest("initialize", {{"clientInfo", std::move(clientInfo)}});
}

// --- message layer ---

void CodexSession::sendRequest(const std::string& method, const boost::json::object& params) {
    if (!hasStdinPipe_) {
        log("sendRequest: no stdin pipe for method=" + method);
        return;
    }
    auto id = nextRequestId_++;
    pendingRequests_[id] = method;
    log(">>> request id=" + std::to_string(id) + " method=" + method);
    writeJSON(writer_.request(id, method, params));
}

void CodexSession::sendNotification(const std::string& method, const boost::json::object* params) {
    if (!hasStdinPipe_) return;
    log(">>> notification method=" + method);
    writeJSON(writer_.notification(method, params));
}

void CodexSession::sendResponse(std::int64_t id, const boost::json::object& result) {
    if (!hasStdinPipe_) return;
    // A user-input result carries the user's answers, which may be secret:
    // the log names only the questions answered.
    std::string shown;
    auto* answers = objectMember(result, "answers");
    if (answers && !answers->empty()) shown = "{answers for " + keyList(*answers) + "}";
    else shown = json::toText(result);
    log(">>> response id=" + std::to_string(id) + " result=" + shown);
    writeJSON(writer_.response(id, result));
}

void CodexSession::writeJSON(const std::string& line) {
    if (process_) process_->write(line);
}

// --- output path ---

void CodexSession::processOutput(std::string_view chunk) {
    for (auto& line : lineBuffer_.append(chunk)) handleLine(line);
}

void CodexSession::flushLineBuffer() {
    if (auto rest = lineBuffer_.flush()) handleLine(*rest);
}

void CodexSession::handleLine(const std::string& line) {
    auto message = JsonRpcMessage::classify(line);
    using Kind = JsonRpcMessage::Kind;
    switch (message.kind) {
        case Kind::notAnObject:
            log("<<< non-JSON line: " + std::string(text::prefixCharacters(line, 200)));
            return;
        case Kind::response: {
            if (!message.id) {
                log("<<< response with unparseable id: " + message.idText());
                return;
            }
            auto pending = pendingRequests_.find(*message.id);
            log("<<< response id=" + std::to_string(*message.id) +
                " for method=" + (pending != pendingRequests_.end() ? pending->second : "?"));
            handleResponse(*message.id, message.result);
            return;
        }
        case Kind::serverRequest:
            if (!message.id) {
                log("<<< server request with unparseable id: " + message.idText());
                return;
            }
            log("<<< server request id=" + std::to_string(*message.id) + " method=" + message.method +
                " paramKeys=" + keyList(message.params));
            handleServerRequest(*message.id, message.method, message.params);
            return;
        case Kind::errorResponse:
            handleErrorResponse(message);
            return;
        case Kind::notification:
            log("<<< notification method=" + message.method);
            handleNotification(message.method, message.params);
            return;
        case Kind::unrecognized:
            log("<<< unrecognized message: " + std::string(text::prefixCharacters(line, 300)));
            return;
    }
}

void CodexSession::handleErrorResponse(const JsonRpcMessage& message) {
    log("<<< error id=" + message.idText() + " code=" + std::to_string(message.errorCode) +
        " message=" + message.errorMessage);
    emit("\xE2\x9D\x8C " + message.errorMessage + "\n");
    if (!message.id) return;
    auto pending = pendingRequests_.find(*message.id);
    if (pending == pendingRequests_.end()) return;
    auto method = pending->second;
    pendingRequests_.erase(pending);
    // A turn that never started must still end for the phone, or it waits
    // for a completion that never comes.
    if (method == "thread/start" || method == "turn/start") {
        if (onComplete_) onComplete_("");
    } else if (method == "turn/interrupt" && pendingMessageAfterInterrupt_) {
        // The turn may have ended on its own just before the interrupt came;
        // the held prompt goes out once no turn is active.
        if (!activeTurnId_) startHeldMessageAfterTurn();
        else startHeldMessageOnTurnEnd_ = true;
    }
}

void CodexSession::handleResponse(std::int64_t id, const boost::json::value& result) {
    auto pending = pendingRequests_.find(id);
    if (pending == pendingRequests_.end()) {
        log("handleResponse: no pending request for id=" + std::to_string(id));
        return;
    }
    auto method = pending->second;
    pendingRequests_.erase(pending);
    const boost::json::object empty;
    const auto& object = result.is_object() ? result.get_object() : empty;

    if (method == "initialize") {
        log("handleResponse: initialized OK");
        sendNotification("initialized");
    } else if (method == "thread/start") {
        auto* thread = objectMember(object, "thread");
        auto threadId = thread ? stringMember(*thread, "id") : std::nullopt;
        if (!threadId) {
            log("handleResponse: thread/start \xE2\x80\x94 could not parse thread id from result");
            if (onComplete_) onComplete_("");
            return;
        }
        threadId_ = std::string(*threadId);
        if (auto model = stringMember(object, "model")) lastModel_ = std::string(*model);
        log("handleResponse: thread started id=" + *threadId_ + " model=" + lastModel_);
        if (pendingFirstMessage_) {
            auto text = std::move(*pendingFirstMessage_);
            pendingFirstMessage_.reset();
            startTurn(*threadId_, text);
        }
    } else if (method == "turn/start") {
        auto* turn = objectMember(object, "turn");
        auto turnId = turn ? stringMember(*turn, "id") : std::nullopt;
        if (!turnId) {
            log("handleResponse: turn/start \xE2\x80\x94 could not parse turn id from result");
            if (onComplete_) onComplete_("");
            return;
        }
        activeTurnId_ = std::string(*turnId);
        log("handleResponse: turn started id=" + *activeTurnId_);
    } else if (method == "turn/interrupt") {
        log(std::string("handleResponse: turn interrupted, pendingMessage=") +
            flagText(pendingMessageAfterInterrupt_.has_value()));
        activeTurnId_.reset();
        startHeldMessageOnTurnEnd_ = false;
        if (pendingMessageAfterInterrupt_ && threadId_) startHeldMessageAfterTurn();
    } else if (method == "turn/steer") {
        log("handleResponse: turn/steer OK");
    } else {
        log("handleResponse: unhandled method=" + method);
    }
}

void CodexSession::handleExit() {
    log("handleExit: session ended");
    isRunning_ = false;
    activeTurnId_.reset();
    pendingApprovalTypes_.clear();
    pendingQuestionIds_.clear();
    if (onComplete_) onComplete_("Session ended");
}

// --- prompts and turns ---

void CodexSession::sendMessageNow(const std::string& text) {
    if (!isRunning_) {
        log("sendMessage: dropped \xE2\x80\x94 not running");
        return;
    }
    log("sendMessage: threadId=" + orNil(threadId_) + " activeTurnId=" + orNil(activeTurnId_) +
        " msg=" + std::string(text::prefixCharacters(text, 100)));
    if (!threadId_) {
        bool dangerous = permissionMode_ == PermissionMode::dangerous;
        std::string policy = dangerous ? "never" : "on-request";
        std::string sandbox = dangerous ? "danger-full-access" : "read-only";
        log("sendMessage: starting thread approvalPolicy=" + policy + " sandbox=" + sandbox +
            " permissionMode=" + modeText());
        pendingFirstMessage_ = text;
        sendRequest("thread/start", {{"cwd", expandedPath_}, {"approvalPolicy", policy}, {"sandbox", sandbox}});
        return;
    }
    if (!activeTurnId_) {
        startTurn(*threadId_, text);
        return;
    }
    log("sendMessage: interrupting active turn " + *activeTurnId_);
    pendingMessageAfterInterrupt_ = text;
    sendRequest("turn/interrupt", {{"threadId", *threadId_}, {"turnId", *activeTurnId_}});
}

void CodexSession::startTurn(const std::string& threadId, const std::string& text) {
    log("startTurn: threadId=" + threadId + " msg=" + std::string(text::prefixCharacters(text, 80)));
    boost::json::array input;
    input.emplace_back(boost::json::object{{"type", "text"}, {"text", text}});
    sendRequest("turn/start", {{"threadId", threadId}, {"input", std::move(input)}});
}

void CodexSession::startHeldMessageAfterTurn() {
    startHeldMessageOnTurnEnd_ = false;
    if (!pendingMessageAfterInterrupt_ || !threadId_) return;
    auto text = std::move(*pendingMessageAfterInterrupt_);
    pendingMessageAfterInterrupt_.reset();
    startTurn(*threadId_, text);
}

void CodexSession::respondToQuestionNow(const std::string& answer) {
    if (!isRunning_ || !threadId_) {
        log(std::string("respondToQuestion: dropped \xE2\x80\x94 running=") + flagText(isRunning_) +
            " threadId=" + orNil(threadId_));
        return;
    }
    log("respondToQuestion: answer=" + std::string(text::prefixCharacters(answer, 100)) +
        " activeTurnId=" + orNil(activeTurnId_));
    if (activeTurnId_) {
        boost::json::array input;
        input.emplace_back(boost::json::object{{"type", "text"}, {"text", answer}});
        sendRequest("turn/steer", {{"threadId", *threadId_}, {"input", std::move(input)}, {"expectedTurnId", *activeTurnId_}});
    } else {
        startTurn(*threadId_, answer);
    }
}

void CodexSession::interruptNow() {
    if (process_) process_->signal(ProcessSignal::interrupt);
}

void CodexSession::terminateNow() {
    log(std::string("terminate: isRunning=") + flagText(isRunning_) + " activeTurnId=" + orNil(activeTurnId_));
    if (!isRunning_) return;
    isRunning_ = false;
    if (threadId_ && activeTurnId_) sendRequest("turn/interrupt", {{"threadId", *threadId_}, {"turnId", *activeTurnId_}});
    lineBuffer_.clear();
    pendingApprovalTypes_.clear();
    pendingQuestionIds_.clear();
    if (process_) {
        process_->closeStdin();
        sendSignalsWithGrace(process_, *context_.clock, {{kTerminateGrace, ProcessSignal::terminate}});
    }
}

// --- the actor's operations ---

boost::asio::awaitable<void> CodexSession::setCallbacks(OutputHandler onOutput, CompleteHandler onComplete) {
    std::function<void()> work = [this, &onOutput, &onComplete] {
        onOutput_ = std::move(onOutput);
        onComplete_ = std::move(onComplete);
    };
    co_await onActor(work);
}

boost::asio::awaitable<void> CodexSession::setAskUserHandler(AskUserHandler onAskUser) {
    std::function<void()> work = [this, &onAskUser] {
        onAskUser_ = std::move(onAskUser);
        log("askUser handler set");
    };
    co_await onActor(work);
}

boost::asio::awaitable<void> CodexSession::setStatusUpdateHandler(StatusUpdateHandler handler) {
    std::function<void()> work = [this, &handler] { onStatusUpdate_ = std::move(handler); };
    co_await onActor(work);
}

boost::asio::awaitable<void> CodexSession::start() {
    std::function<void()> work = [&] { startNow(); };
    co_await onActor(work);
}

boost::asio::awaitable<void> CodexSession::sendMessage(std::string text) {
    std::function<void()> work = [&] { sendMessageNow(text); };
    co_await onActor(work);
}

boost::asio::awaitable<void> CodexSession::respondToQuestion(std::string answer) {
    std::function<void()> work = [&] { respondToQuestionNow(answer); };
    co_await onActor(work);
}

boost::asio::awaitable<void> CodexSession::interrupt() {
    std::function<void()> work = [&] { interruptNow(); };
    co_await onActor(work);
}

boost::asio::awaitable<void> CodexSession::terminate() {
    std::function<void()> work = [&] { terminateNow(); };
    co_await onActor(work);
}

boost::asio::awaitable<void> CodexSession::handleApprovalAnswer(std::string answer) {
    std::function<void()> work = [&] { handleApprovalAnswerNow(answer); };
    co_await onActor(work);
}

}  // namespace bexil::agents
