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

const std::string kFailureMarker = "\xE2\x9D\x8C ";              // U+274C
const std::string kThoughtMarker = "\xF0\x9F\x92\xAD ";          // U+1F4AD
const std::string kToolMarker = "\xF0\x9F\x94\xA7 ";             // U+1F527
const std::string kWarningMarker = "\xE2\x9A\xA0\xEF\xB8\x8F ";  // U+26A0 U+FE0F
const std::string kDash = "\xE2\x80\x94";                        // U+2014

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
    : JsonRpcAgentSession("GeminiSession", std::move(id), std::move(workspacePath), permissionMode, std::move(context),
                          100, JsonRpcWriter{.jsonrpc2 = true}) {}

std::shared_ptr<GeminiSession> GeminiSession::create(std::string id, std::string workspacePath,
                                                     PermissionMode permissionMode, AgentSessionContext context) {
    return std::shared_ptr<GeminiSession>(
        new GeminiSession(std::move(id), std::move(workspacePath), permissionMode, std::move(context)));
}

GeminiSession::~GeminiSession() = default;

void GeminiSession::askUserHandlerSet() { log("askUser handler set"); }

std::string GeminiSession::findGeminiCLI() const {
    auto home = realHome();
    return findCLI("findGeminiCLI", {"/opt/homebrew/bin/gemini", home + "/.local/bin/gemini", "/usr/local/bin/gemini"},
                   "/opt/homebrew/bin/gemini");
}

EnvironmentMap GeminiSession::buildEnvironment(const HostEnvironment& host) {
    return AgentEnvironment::toolFolderEnvironment(host, true);
}

EngineActor::ProgramLookup GeminiSession::startLookup() {
    return [this]() -> std::optional<std::string> { return findGeminiCLI(); };
}

void GeminiSession::startNow() {
    auto geminiPath = program_ ? *program_ : findGeminiCLI();
    launchChild("geminiPath", geminiPath, {"--acp"}, buildEnvironment(context_.host), weak_from_this());
    state_ = SessionState::initializing;
    emit(greeting(AIEngineType::gemini) + "\n");
    sendRequest("initialize", {{"protocolVersion", 1}, {"clientInfo", {{"name", "bexil_macos"}, {"version", "1.0"}}}});
}

// --- writing ---

void GeminiSession::sendResponse(std::int64_t id, const boost::json::object& result) {
    if (!hasStdinPipe_) return;
    log(">>> response id=" + std::to_string(id));
    writeJSON(writer_.response(id, result));
}

// --- reading ---

void GeminiSession::handleErrorResponse(const JsonRpcMessage& message) {
    log("<<< error id=" + message.idText() + " message=" + message.errorMessage);
    emit(kFailureMarker + message.errorMessage + "\n");
    if (!message.id) return;
    auto method = takePendingRequest(*message.id);
    if (!method) return;
    bool wasPrompt = *method == "session/prompt";
    // A failed prompt still ends, so the phone sees the turn finish and the
    // prompts waiting behind it go out.
    if (wasPrompt)
        finishPrompt(message.errorMessage.empty() ? std::string("Gemini could not run the prompt")
                                                  : message.errorMessage);
}

void GeminiSession::handleResponse(const std::string& method, const boost::json::value& result) {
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
        sendRequest("session/set_mode",
                    {{"sessionId", *sessionId_},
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

void GeminiSession::finishPrompt(std::optional<std::string> failure) {
    state_ = SessionState::ready;
    if (failure)
        reportFailure(*failure);
    else if (onComplete_)
        onComplete_("");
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
    } else if (state_ == SessionState::ready && pendingFirstMessage_) {
        queuedPrompts_.push_back(text);
    } else if (state_ == SessionState::ready) {
        log("sendMessage: no sessionId, queueing");
        pendingFirstMessage_ = text;
    } else if (state_ == SessionState::prompting) {
        // Only one prompt runs at a time; this one waits its turn instead of
        // taking a slot that nothing would send.
        queuedPrompts_.push_back(text);
    } else if (pendingFirstMessage_) {
        // The opening holds one prompt; the later ones follow it in order.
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
    // Still running: nobody asked it to end, so its agent went away.
    const bool unexpected = isRunning_;
    isRunning_ = false;
    sessionId_.reset();
    state_ = SessionState::launching;
    pendingPermissions_.clear();
    queuedPrompts_.clear();
    if (unexpected)
        reportFailure(std::string(kSessionEnded));
    else if (onComplete_)
        onComplete_(std::string(kSessionEnded));
}

void GeminiSession::terminateNow() {
    log(std::string("terminate: isRunning=") + flagText(isRunning_));
    if (!isRunning_) return;
    isRunning_ = false;
    pendingPermissions_.clear();
    queuedPrompts_.clear();
    stopChild();
}

// --- permissions and questions ---

void GeminiSession::handleServerRequest(std::int64_t id, const std::string& method, const boost::json::object& params) {
    log("<<< server request id=" + std::to_string(id) + " method=" + method);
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

boost::asio::awaitable<void> GeminiSession::respondToGeminiPermission(std::int64_t rpcId, std::string answer) {
    std::function<void()> work = [this, rpcId, answer = std::move(answer)] {
        respondToGeminiPermissionNow(rpcId, answer);
    };
    co_await onActor(work);
}

}  // namespace bexil::agents
