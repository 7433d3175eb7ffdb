#include "daemon/agents/GeminiSession.hpp"

#include "daemon/agents/AgentEnvironment.hpp"
#include "daemon/agents/AgentText.hpp"
#include "daemon/agents/AgentTokenUsage.hpp"
#include "daemon/agents/GeminiPermissions.hpp"
#include "daemon/agents/JsonMember.hpp"
#include "platform/ProcessSignals.hpp"
#include "shared/util/Json.hpp"

namespace bexil::agents {
namespace {

const std::string kFailureMarker = "\xE2\x9D\x8C ";            // U+274C
const std::string kThoughtMarker = "\xF0\x9F\x92\xAD ";        // U+1F4AD
const std::string kToolMarker = "\xF0\x9F\x94\xA7 ";           // U+1F527
const std::string kWarningMarker = "\xE2\x9A\xA0\xEF\xB8\x8F ";  // U+26A0 U+FE0F
const std::string kDash = "\xE2\x80\x94";                      // U+2014

}  // namespace

const char* GeminiSession::stateName(SessionState state) {
    switch (state) {
        case SessionState::launching: return "launching";
        case SessionState::initializing: return "initializing";
        case SessionState::authenticating: return "authenticating";
        case SessionState::creatingSession: return "creatingSession";
        case SessionState::settingMode: return "settingMode";
        case SessionState::ready: return "ready";
        case SessionState::prompting: return "prompting";
    }
    return "launching";
}

GeminiSession::GeminiSession(std::string id, std::string workspacePath, PermissionMode permissionMode,
                             AgentSessionContext context)
    : EngineActor(context.executor),
      id_(std::move(id)),
      workspacePath_(std::move(workspacePath)),
      permissionMode_(permissionMode),
      context_(std::move(context)) {
    log(std::string("init permissionMode=") + (permissionMode_ == PermissionMode::safe ? "safe" : "dangerous") +
        " workspace=" + workspacePath_);
}

GeminiSession::~GeminiSession() = default;

void GeminiSession::log(const std::string& message) const {
    context_.log("[GeminiSession:" + std::string(text::prefixCharacters(id_, 8)) + "] " + message);
}

void GeminiSession::emit(const std::string& text) {
    if (onOutput_) onOutput_(text);
}

std::string GeminiSession::findGeminiCLI() const {
    if (context_.pathFinder) {
        if (auto path = context_.pathFinder->findPath(AIEngineType::gemini)) {
            log("findGeminiCLI: using AgentDetector path=" + *path);
            return *path;
        }
    }
    auto home = AgentEnvironment::withoutContainer(context_.host.homeDirectory);
    if (home.empty()) home = context_.host.homeDirectory;
    for (auto& path :
         {std::string("/opt/homebrew/bin/gemini"), home + "/.local/bin/gemini", std::string("/usr/local/bin/gemini")}) {
        if (pathExists(path)) {
            log("findGeminiCLI: found at " + path);
            return path;
        }
    }
    log("findGeminiCLI: not found, defaulting to /opt/homebrew/bin/gemini");
    return "/opt/homebrew/bin/gemini";
}

EnvironmentMap GeminiSession::buildEnvironment(const HostEnvironment& host) {
    return AgentEnvironment::toolFolderEnvironment(host, true);
}

void GeminiSession::startNow() {
    expandedPath_ = AgentEnvironment::expandTilde(workspacePath_, context_.host.homeDirectory);
    auto geminiPath = findGeminiCLI();
    log("start: geminiPath=" + geminiPath + " expandedPath=" + expandedPath_);

    ProcessCommand spec;
    spec.executable = geminiPath;
    spec.arguments = {"--acp"};
    spec.workingDirectory = expandedPath_;
    spec.environment = buildEnvironment(context_.host);

    std::weak_ptr<GeminiSession> weak = weak_from_this();
    auto systemLog = context_.systemLog;
    auto write = [systemLog](const std::string& line) {
        if (systemLog) systemLog->write(LogLevel::info, line);
    };
    ProcessHandlers handlers;
    handlers.onStdout = [weak](std::string_view chunk) {
        if (auto self = weak.lock()) self->processOutput(chunk);
    };
    handlers.onStderr = [write](std::string_view chunk) {
        if (!chunk.empty()) write("[GeminiSession:stderr] " + std::string(chunk));
    };
    handlers.onExit = [weak, write](const ExitStatus& status) {
        write("[GeminiSession] process terminated with status " + std::to_string(status.terminationStatus()));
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
    state_ = SessionState::initializing;
    if (onOutput_) onOutput_(greeting(AIEngineType::gemini) + "\n");
    sendRequest("initialize", {{"protocolVersion", 1}, {"clientInfo", {{"name", "bexil_macos"}, {"version", "1.0"}}}});
}

// --- writing ---

void GeminiSession::sendRequest(const std::string& method, const boost::json::object& params) {
    if (!hasStdinPipe_) {
        log("sendRequest: no stdin pipe for method=" + method);
        return;
    }
    auto id = nextRequestId_++;
    pendingRequests_[id] = method;
    log(">>> request id=" + std::to_string(id) + " method=" + method);
    writeJSON(writer_.request(id, method, params));
}

void GeminiSession::sendResponse(std::int64_t id, const boost::json::object& result) {
    if (!hasStdinPipe_) return;
    log(">>> response id=" + std::to_string(id));
    writeJSON(writer_.response(id, result));
}

void GeminiSession::writeJSON(const std::string& line) {
    if (process_) process_->write(line);
}

// --- reading ---

void GeminiSession::processOutput(std::string_view chunk) {
    for (auto& line : lineBuffer_.append(chunk)) handleLine(line);
}

void GeminiSession::flushLineBuffer() {
    if (auto rest = lineBuffer_.flush()) handleLine(*rest);
}

void GeminiSession::handleLine(const std::string& line) {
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
            log("<<< server request id=" + std::to_string(*message.id) + " method=" + message.method);
            handleServerRequest(*message.id, message.method, message.params);
            return;
        case Kind::errorResponse:
            handleErrorResponse(message);
            return;
        case Kind::notification:
            handleNotification(message.method, message.params);
            return;
        case Kind::unrecognized:
            log("<<< unrecognized message: " + std::string(text::prefixCharacters(line, 300)));
            return;
    }
}

void GeminiSession::handleErrorResponse(const JsonRpcMessage& message) {
    log("<<< error id=" + message.idText() + " message=" + message.errorMessage);
    emit(kFailureMarker + message.errorMessage + "\n");
    if (!message.id) return;
    auto pending = pendingRequests_.find(*message.id);
    if (pending == pendingRequests_.end()) return;
    bool wasPrompt = pending->second == "session/prompt";
    pendingRequests_.erase(pending);
    // A failed prompt still ends, so the phone sees the turn finish and the
    // prompts waiting behind it go out.
    if (wasPrompt) finishPrompt();
}

void GeminiSession::handleResponse(std::int64_t id, const boost::json::value& result) {
    auto pending = pendingRequests_.find(id);
    if (pending == pendingRequests_.end()) {
        log("handleResponse: no pending request for id=" + std::to_string(id));
        return;
    }
    auto method = pending->second;
    pendingRequests_.erase(pending);

    if (method == "initialize") {
        log("handleResponse: initialized " + kDash + " sending authenticate");
        state_ = SessionState::authenticating;
        sendRequest("authenticate", {{"methodId", "oauth-personal"}});
    } else if (method == "authenticate") {
        log("handleResponse: authenticated " + kDash + " creating session");
        state_ = SessionState::creatingSession;
        sendRequest("session/new", {{"cwd", expandedPath_}, {"mcpServers", boost::json::array{}}});
    } else if (method == "session/new") {
        auto sessionId = result.is_object() ? stringMember(result.get_object(), "sessionId") : std::nullopt;
        if (!sessionId) {
            log("handleResponse: session/new " + kDash + " could not parse sessionId");
            emit(kFailureMarker + "Failed to create Gemini session\n");
            return;
        }
        sessionId_ = std::string(*sessionId);
        log("handleResponse: session created id=" + *sessionId_);
        if (auto* models = objectMember(result.get_object(), "models"))
            if (auto current = stringMember(*models, "currentModelId")) lastModel_ = std::string(*current);
        state_ = SessionState::settingMode;
        sendRequest("session/set_mode", {{"sessionId", *sessionId_},
                                         {"modeId", permissionMode_ == PermissionMode::dangerous ? "yolo" : "default"}});
    } else if (method == "session/set_mode") {
        log("handleResponse: mode set " + kDash + " session ready");
        state_ = SessionState::ready;
        if (pendingFirstMessage_) {
            auto text = std::move(*pendingFirstMessage_);
            pendingFirstMessage_.reset();
            sendMessageNow(text);
        }
    } else if (method == "session/prompt") {
        log("handleResponse: prompt completed");
        if (auto usage = AgentTokenUsage::fromGeminiPromptResult(result)) {
            if (usage->model) lastModel_ = *usage->model;
            if (onStatusUpdate_)
                onStatusUpdate_(lastModel_, usage->inputTokens.value_or(0), usage->outputTokens.value_or(0),
                               lastContextWindow_);
        }
        finishPrompt();
    } else {
        log("handleResponse: unhandled method=" + method);
    }
}

void GeminiSession::finishPrompt() {
    state_ = SessionState::ready;
    if (onComplete_) onComplete_("");
    if (pendingAnswerMessage_) {
        auto text = std::move(*pendingAnswerMessage_);
        pendingAnswerMessage_.reset();
        sendMessageNow(text);
    } else if (!queuedPrompts_.empty() && state_ == SessionState::ready) {
        auto text = std::move(queuedPrompts_.front());
        queuedPrompts_.pop_front();
        sendMessageNow(text);
    }
}

void GeminiSession::sendMessageNow(const std::string& text) {
    if (!isRunning_) {
        log("sendMessage: dropped " + kDash + " not running");
        return;
    }
    log(std::string("sendMessage: state=") + stateName(state_) + " sessionId=" + (sessionId_ ? *sessionId_ : "nil") +
        " msg=" + std::string(text::prefixCharacters(text, 100)));
    if (state_ == SessionState::ready && sessionId_) {
        state_ = SessionState::prompting;
        boost::json::array prompt;
        prompt.emplace_back(boost::json::object{{"type", "text"}, {"text", text}});
        sendRequest("session/prompt", {{"sessionId", *sessionId_}, {"prompt", std::move(prompt)}});
    } else if (state_ == SessionState::ready) {
        log("sendMessage: no sessionId, queueing");
        pendingFirstMessage_ = text;
    } else if (state_ == SessionState::prompting) {
        // Only one prompt runs at a time; this one waits its turn instead of
        // taking a slot that nothing would send.
        queuedPrompts_.push_back(text);
    } else {
        pendingFirstMessage_ = text;
    }
}

// --- updates ---

void GeminiSession::handleNotification(const std::string& method, const boost::json::object& params) {
    if (method != "session/update") {
        log("notification: unhandled method=" + method);
        return;
    }
    auto* update = objectMember(params, "update");
    if (!update || !stringMember(*update, "sessionUpdate")) return;
    handleSessionUpdate(*update);
}

void GeminiSession::handleSessionUpdate(const boost::json::object& update) {
    auto kind = *stringMember(update, "sessionUpdate");
    auto chunkText = [&]() -> std::optional<std::string_view> {
        auto* content = objectMember(update, "content");
        if (!content) return std::nullopt;
        auto text = stringMember(*content, "text");
        if (!text || text->empty()) return std::nullopt;
        return text;
    };
    if (kind == "agent_message_chunk") {
        if (auto text = chunkText()) emit(std::string(*text));
    } else if (kind == "agent_thought_chunk") {
        if (auto text = chunkText()) emit(kThoughtMarker + std::string(*text));
    } else if (kind == "tool_call_update") {
        std::string toolCallId(stringMember(update, "toolCallId").value_or(""));
        if (toolCallId.starts_with("ask_user-")) return;
        auto status = stringMember(update, "status").value_or("");
        if (status == "started") {
            emit(kToolMarker + toolCallId + "\n");
        } else if (status == "failed") {
            if (auto* content = arrayMember(update, "content")) {
                for (auto& entry : *content) {
                    if (!entry.is_object()) continue;
                    auto* inner = objectMember(entry.get_object(), "content");
                    if (!inner) continue;
                    if (auto text = stringMember(*inner, "text")) emit(kWarningMarker + std::string(*text) + "\n");
                }
            }
        }
    }
}

// --- the end ---

void GeminiSession::handleExit() {
    log("handleExit: session ended");
    isRunning_ = false;
    sessionId_.reset();
    state_ = SessionState::launching;
    pendingPermissions_.clear();
    queuedPrompts_.clear();
    if (onComplete_) onComplete_("Session ended");
}

void GeminiSession::interruptNow() {
    if (process_) process_->signal(ProcessSignal::interrupt);
}

void GeminiSession::terminateNow() {
    log(std::string("terminate: isRunning=") + flagText(isRunning_));
    if (!isRunning_) return;
    isRunning_ = false;
    lineBuffer_.clear();
    pendingPermissions_.clear();
    queuedPrompts_.clear();
    if (process_) {
        process_->closeStdin();
        sendSignalsWithGrace(process_, *context_.clock, {{kTerminateGrace, ProcessSignal::terminate}});
    }
}

// --- permissions and questions ---

void GeminiSession::handleServerRequest(std::int64_t id, const std::string& method, const boost::json::object& params) {
    log("handleServerRequest: id=" + std::to_string(id) + " method=" + method);
    if (method == "session/request_permission") {
        handlePermissionRequest(id, params);
        return;
    }
    log("handleServerRequest: unhandled method=" + method);
    if (permissionMode_ == PermissionMode::dangerous)
        sendResponse(id, GeminiPermissions::result(GeminiPermissions::Outcome::proceedOnce));
}

void GeminiSession::handlePermissionRequest(std::int64_t id, const boost::json::object& params) {
    auto call = GeminiPermissions::readToolCall(params);
    log("handlePermissionRequest: id=" + std::to_string(id) + " toolCallId=" + call.toolCallId +
        " isAskUser=" + flagText(call.isAskUser) + " title=" + std::string(text::prefixCharacters(call.title, 100)));
    pendingPermissions_[id] = PendingPermission{id, call.toolCallId, call.isAskUser, call.title};

    boost::json::array questions;
    if (!call.isAskUser) {
        if (permissionMode_ == PermissionMode::dangerous) {
            log("handlePermissionRequest: auto-approving (dangerous mode)");
            pendingPermissions_.erase(id);
            sendResponse(id, GeminiPermissions::result(GeminiPermissions::Outcome::proceedOnce));
            return;
        }
        questions = GeminiPermissions::toolApprovalQuestion(id, call);
        log("handlePermissionRequest: forwarding tool approval to iOS");
    } else {
        questions = GeminiPermissions::askUserQuestion(id, call);
        log("handlePermissionRequest: forwarding ask-user to iOS");
    }
    if (onAskUser_) onAskUser_(json::toText(questions), {});
}

void GeminiSession::respondToPermission(std::int64_t id, bool isAskUser, const std::string& answer) {
    pendingPermissions_.erase(id);
    using Outcome = GeminiPermissions::Outcome;
    if (isAskUser) {
        log("respondToPermission: ask-user rpcId=" + std::to_string(id) + " " + kDash + " approving + queueing answer");
        sendResponse(id, GeminiPermissions::result(Outcome::proceedOnce));
        pendingAnswerMessage_ = answer;
        return;
    }
    auto outcome = GeminiPermissions::outcomeForAnswer(answer);
    switch (outcome) {
        case Outcome::cancelled: log("respondToPermission: tool denied rpcId=" + std::to_string(id)); break;
        case Outcome::proceedAlways: log("respondToPermission: tool always-allow rpcId=" + std::to_string(id)); break;
        case Outcome::proceedOnce: log("respondToPermission: tool allow-once rpcId=" + std::to_string(id)); break;
    }
    sendResponse(id, GeminiPermissions::result(outcome));
}

void GeminiSession::respondToQuestionNow(const std::string& answer) {
    if (!isRunning_) {
        log("respondToQuestion: dropped " + kDash + " not running");
        return;
    }
    log("respondToQuestion: answer=" + std::string(text::prefixCharacters(answer, 100)) +
        " pendingPermissions=" + std::to_string(pendingPermissions_.size()));
    if (!pendingPermissions_.empty()) {
        auto first = pendingPermissions_.begin()->second;
        respondToPermission(first.rpcId, first.isAskUser, answer);
        return;
    }
    sendMessageNow(answer);
}

void GeminiSession::respondToGeminiPermissionNow(std::int64_t rpcId, const std::string& answer) {
    log("respondToGeminiPermission: rpcId=" + std::to_string(rpcId) +
        " answer=" + std::string(text::prefixCharacters(answer, 100)));
    auto it = pendingPermissions_.find(rpcId);
    if (it == pendingPermissions_.end()) {
        log("respondToGeminiPermission: no pending permission for rpcId=" + std::to_string(rpcId));
        sendMessageNow(answer);
        return;
    }
    respondToPermission(it->second.rpcId, it->second.isAskUser, answer);
}

// --- the actor's operations ---

boost::asio::awaitable<void> GeminiSession::setCallbacks(OutputHandler onOutput, CompleteHandler onComplete) {
    std::function<void()> work = [this, &onOutput, &onComplete] {
        onOutput_ = std::move(onOutput);
        onComplete_ = std::move(onComplete);
    };
    co_await onActor(work);
}

boost::asio::awaitable<void> GeminiSession::setAskUserHandler(AskUserHandler onAskUser) {
    std::function<void()> work = [this, &onAskUser] {
        onAskUser_ = std::move(onAskUser);
        log("askUser handler set");
    };
    co_await onActor(work);
}

boost::asio::awaitable<void> GeminiSession::setStatusUpdateHandler(StatusUpdateHandler handler) {
    std::function<void()> work = [this, &handler] { onStatusUpdate_ = std::move(handler); };
    co_await onActor(work);
}

boost::asio::awaitable<void> GeminiSession::start() {
    std::function<void()> work = [&] { startNow(); };
    co_await onActor(work);
}

boost::asio::awaitable<void> GeminiSession::sendMessage(std::string text) {
    std::function<void()> work = [&] { sendMessageNow(text); };
    co_await onActor(work);
}

boost::asio::awaitable<void> GeminiSession::respondToQuestion(std::string answer) {
    std::function<void()> work = [&] { respondToQuestionNow(answer); };
    co_await onActor(work);
}

boost::asio::awaitable<void> GeminiSession::interrupt() {
    std::function<void()> work = [&] { interruptNow(); };
    co_await onActor(work);
}

boost::asio::awaitable<void> GeminiSession::terminate() {
    std::function<void()> work = [&] { terminateNow(); };
    co_await onActor(work);
}

boost::asio::awaitable<void> GeminiSession::respondToGeminiPermission(std::int64_t rpcId, std::string answer) {
    std::function<void()> work = [&] { respondToGeminiPermissionNow(rpcId, answer); };
    co_await onActor(work);
}

}  // namespace bexil::agents
