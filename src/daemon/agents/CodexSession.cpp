/*
 * Runs one Codex app server child and turns prompts into JSON-RPC requests on a thread and its
 * turns. The first prompt opens the thread, later ones start a turn, and a prompt that arrives
 * during a turn interrupts it first. Responses and errors come back by method name and move the
 * state on: startInFlight_ covers the time from a start request to its answer,
 * pendingMessageAfterInterrupt_ holds the one prompt waiting for an interrupt, and heldPrompts_
 * queues the rest in order. Whichever path ends a start must clear startInFlight_ before releasing
 * the next held prompt.
 */
#include "daemon/agents/CodexSession.hpp"

#include "daemon/agents/AgentEnvironment.hpp"
#include "daemon/agents/AgentText.hpp"
#include "platform/ProcessSignals.hpp"
#include "shared/util/Json.hpp"

namespace bexil::agents {
namespace {

std::string orNil(const std::optional<std::string>& value) { return value ? *value : "nil"; }

}  // namespace

CodexSession::CodexSession(std::string id, std::string workspacePath, PermissionMode permissionMode,
                           AgentSessionContext context)
    : JsonRpcAgentSession("CodexSession", std::move(id), std::move(workspacePath), permissionMode, std::move(context),
                          1, JsonRpcWriter{}) {}

// The session has to be owned by a shared_ptr, because startNow passes weak_from_this to the child
// launch and that would be empty otherwise.
std::shared_ptr<CodexSession> CodexSession::create(std::string id, std::string workspacePath,
                                                   PermissionMode permissionMode, AgentSessionContext context) {
    return std::shared_ptr<CodexSession>(
        new CodexSession(std::move(id), std::move(workspacePath), permissionMode, std::move(context)));
}

CodexSession::~CodexSession() = default;

void CodexSession::askUserHandlerSet() { log("askUser handler set"); }

std::optional<std::string> CodexSession::findCodexCLI() const {
    auto home = realHome();
    return findCLI("findCodexCLI", {home + "/.local/bin/codex", "/usr/local/bin/codex", "/usr/bin/codex"});
}

EngineActor::ProgramLookup CodexSession::startLookup() {
    // The lookup captures a bare `this`, so the session must still exist when it is called.
    return [this]() -> std::optional<std::string> { return findCodexCLI(); };
}

void CodexSession::startNow() {
    auto codexPath = programToLaunch();
    launchChild("codexPath", codexPath, {"app-server", "--listen", "stdio://"},
                AgentEnvironment::launchEnvironment(context_.host, context_.pathFinder, codexPath), weak_from_this());
    emit(greeting(AIEngineType::codex) + "\n");

    boost::json::object clientInfo{{"name", "bexil_macos"}, {"version", "1.0"}};
    // Only opens the handshake: the "initialized" notification follows in handleResponse once this
    // request is answered.
    sendRequest("initialize", {{"clientInfo", std::move(clientInfo)}});
}

// --- message layer ---

void CodexSession::sendNotification(const std::string& method, const boost::json::object* params) {
    // Without a pipe to the child the notification is dropped, with no log line and no error to
    // the caller.
    if (!hasStdinPipe_) return;
    log(">>> notification method=" + method);
    writeJSON(writer_.notification(method, params));
}

void CodexSession::sendResponse(std::int64_t id, const boost::json::object& result) {
    if (!hasStdinPipe_) return;
    // A user-input result carries the user's answers, which may be secret:
    // the log names only the questions answered.
    std::string shown;
    // A result such as {"decision": "accept"} has no "answers" object and is logged whole;
    // {"answers": {"q1": ...}} is logged by its keys alone.
    auto* answers = json::objectMember(result, "answers");
    if (answers && !answers->empty())
        shown = "{answers for " + keyList(*answers) + "}";
    else
        shown = json::toText(result);
    log(">>> response id=" + std::to_string(id) + " result=" + shown);
    writeJSON(writer_.response(id, result));
}

// --- input path ---

void CodexSession::handleErrorResponse(const JsonRpcMessage& message) {
    log("<<< error id=" + message.idText() + " code=" + std::to_string(message.errorCode) +
        " message=" + message.errorMessage);
    // Finds which request failed by its id. An error without an id, or with one that matches no
    // waiting request, is shown as text and changes no state.
    auto method = message.id ? takePendingRequest(*message.id) : std::nullopt;
    // A turn that could not start says so once, as its completion.
    if (!method || (*method != "thread/start" && *method != "turn/start"))
        emit("\xE2\x9D\x8C " + message.errorMessage + "\n");
    if (!method) return;
    // A turn that never started must still end for the phone, or it waits
    // for a completion that never comes.
    if (*method == "thread/start" || *method == "turn/start") {
        // Cleared first, because startNextHeldPrompt does nothing while a start is in flight. When
        // the thread itself failed, the next held prompt finds no threadId_ and asks for a thread
        // again.
        startInFlight_ = false;
        reportFailure(message.errorMessage.empty() ? std::string(kTurnNotStarted) : message.errorMessage);
        startNextHeldPrompt();
    } else if (*method == "turn/interrupt" && pendingMessageAfterInterrupt_) {
        // The turn may have ended on its own just before the interrupt came;
        // the held prompt goes out once no turn is active.
        if (!activeTurnId_)
            startHeldMessageAfterTurn();
        else
            startHeldMessageOnTurnEnd_ = true;
    }
}

void CodexSession::handleResponse(const std::string& method, const boost::json::value& result) {
    // Stands in for a result that is not an object, so the lookups below find nothing and take the
    // same path as a missing field.
    const boost::json::object empty;
    const auto& object = result.is_object() ? result.get_object() : empty;

    if (method == "initialize") {
        log("handleResponse: initialized OK");
        sendNotification("initialized");
    } else if (method == "thread/start") {
        auto* thread = json::objectMember(object, "thread");
        auto threadId = thread ? json::stringMember(*thread, "id") : std::nullopt;
        if (!threadId) {
            log("handleResponse: thread/start \xE2\x80\x94 could not parse thread id from result");
            startInFlight_ = false;
            reportFailure(std::string(kTurnNotStarted));
            startNextHeldPrompt();
            return;
        }
        threadId_ = std::string(*threadId);
        if (auto model = json::stringMember(object, "model")) lastModel_ = std::string(*model);
        log("handleResponse: thread started id=" + *threadId_ + " model=" + lastModel_);
        // startInFlight_ stays set from thread/start through to the turn/start answer, so no later
        // prompt can slip in ahead of the first one.
        if (pendingFirstMessage_) {
            auto text = std::move(*pendingFirstMessage_);
            pendingFirstMessage_.reset();
            startTurn(*threadId_, text);
        } else {
            startInFlight_ = false;
            startNextHeldPrompt();
        }
    } else if (method == "turn/start") {
        auto* turn = json::objectMember(object, "turn");
        auto turnId = turn ? json::stringMember(*turn, "id") : std::nullopt;
        if (!turnId) {
            log("handleResponse: turn/start \xE2\x80\x94 could not parse turn id from result");
            startInFlight_ = false;
            reportFailure(std::string(kTurnNotStarted));
            startNextHeldPrompt();
            return;
        }
        activeTurnId_ = std::string(*turnId);
        log("handleResponse: turn started id=" + *activeTurnId_);
        // Releases one held prompt, which now finds an active turn and interrupts it. With A, B
        // and C sent in a row, A's turn starts, B interrupts it while C stays queued, and C's turn
        // to be sent comes when B's turn/start is answered.
        startInFlight_ = false;
        startNextHeldPrompt();
    } else if (method == "turn/interrupt") {
        log(std::string("handleResponse: turn interrupted, pendingMessage=") +
            flagText(pendingMessageAfterInterrupt_.has_value()));
        // The turn is over for this session, so its id goes before the waiting prompt starts a
        // turn of its own.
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
    // Still running: nobody asked it to end, so its agent went away.
    const bool unexpected = isRunning_;
    isRunning_ = false;
    retryLimit_.stop();
    // Turn state, queued prompts and open approvals all belong to the child that ended, so they
    // are dropped before the handlers hear of the end.
    activeTurnId_.reset();
    startInFlight_ = false;
    heldPrompts_.clear();
    pendingApprovalTypes_.clear();
    pendingQuestionIds_.clear();
    // An unexpected end is reported as a failure with its reason; a requested one completes with
    // the fixed session-ended text.
    if (unexpected)
        reportFailure(endedReason());
    else if (onComplete_)
        onComplete_(std::string(kSessionEnded));
}

// --- prompts and turns ---

void CodexSession::sendMessageNow(const std::string& text) {
    if (!isRunning_) {
        log("sendMessage: dropped \xE2\x80\x94 not running");
        // A session whose agent has gone away answers each later prompt with the reason, so the
        // phone is not left waiting. In other states that are not running the prompt is only
        // logged as dropped.
        if (hasEnded()) reportFailure(endedReason());
        return;
    }
    // While a thread or turn is being started, or a turn is being
    // interrupted for the prompt before, later prompts wait for it, so they
    // reach the agent in the order they came.
    if (startInFlight_ || pendingMessageAfterInterrupt_) {
        heldPrompts_.push_back(text);
        return;
    }
    // Prompts and answers stay out of the log.
    log("sendMessage: threadId=" + orNil(threadId_) + " activeTurnId=" + orNil(activeTurnId_));
    if (!threadId_) {
        // Dangerous mode never asks and has full access. Every other mode starts read-only and
        // asks on request, which is where the approval questions come from. Both settings are sent
        // with the thread, not with each turn.
        bool dangerous = permissionMode_ == PermissionMode::dangerous;
        std::string policy = dangerous ? "never" : "on-request";
        std::string sandbox = dangerous ? "danger-full-access" : "read-only";
        log("sendMessage: starting thread approvalPolicy=" + policy + " sandbox=" + sandbox +
            " permissionMode=" + modeText());
        // The prompt cannot go out yet, as turn/start needs a thread id; handleResponse sends it
        // when the thread is there.
        pendingFirstMessage_ = text;
        startInFlight_ = true;
        sendRequest("thread/start", {{"cwd", expandedPath_}, {"approvalPolicy", policy}, {"sandbox", sandbox}});
        return;
    }
    if (!activeTurnId_) {
        startTurn(*threadId_, text);
        return;
    }
    log("sendMessage: interrupting active turn " + *activeTurnId_);
    // There is a single slot for this prompt. The check at the top queues further prompts while it
    // is filled, so it is not overwritten. The prompt leaves after the interrupt is answered, or
    // through the error path when the interrupt fails.
    pendingMessageAfterInterrupt_ = text;
    sendRequest("turn/interrupt", {{"threadId", *threadId_}, {"turnId", *activeTurnId_}});
}

void CodexSession::startNextHeldPrompt() {
    // Takes at most one prompt and sends it through sendMessageNow again, so it is judged by the
    // state of this moment: a new thread, a new turn or an interrupt.
    if (heldPrompts_.empty() || startInFlight_) return;
    auto text = std::move(heldPrompts_.front());
    heldPrompts_.pop_front();
    sendMessageNow(text);
}

void CodexSession::startTurn(const std::string& threadId, const std::string& text) {
    // Set before the request goes out and cleared by its response or error. activeTurnId_ stays
    // unset in between, so this flag alone makes new prompts wait.
    startInFlight_ = true;
    log("startTurn: threadId=" + threadId);
    boost::json::array input;
    input.emplace_back(boost::json::object{{"type", "text"}, {"text", text}});
    sendRequest("turn/start", {{"threadId", threadId}, {"input", std::move(input)}});
}

void CodexSession::startHeldMessageAfterTurn() {
    startHeldMessageOnTurnEnd_ = false;
    // A second call finds the slot empty and does nothing, so the prompt goes out once even if
    // both the interrupt's answer and the turn's end lead here.
    if (!pendingMessageAfterInterrupt_ || !threadId_) return;
    auto text = std::move(*pendingMessageAfterInterrupt_);
    // Needed after the move: a moved-from optional still counts as holding a value, and later
    // prompts would be queued behind it.
    pendingMessageAfterInterrupt_.reset();
    startTurn(*threadId_, text);
}

void CodexSession::respondToQuestionNow(const std::string& answer) {
    if (!isRunning_ || !threadId_) {
        log(std::string("respondToQuestion: dropped \xE2\x80\x94 running=") + flagText(isRunning_) +
            " threadId=" + orNil(threadId_));
        return;
    }
    log("respondToQuestion: activeTurnId=" + orNil(activeTurnId_));
    // An answer joins the running turn through turn/steer instead of interrupting it as a prompt
    // would. With no active turn it becomes the input of a new one.
    if (activeTurnId_) {
        boost::json::array input;
        input.emplace_back(boost::json::object{{"type", "text"}, {"text", answer}});
        sendRequest("turn/steer",
                    {{"threadId", *threadId_}, {"input", std::move(input)}, {"expectedTurnId", *activeTurnId_}});
    } else {
        startTurn(*threadId_, answer);
    }
}

void CodexSession::terminateNow() {
    log(std::string("terminate: isRunning=") + flagText(isRunning_) + " activeTurnId=" + orNil(activeTurnId_));
    if (!isRunning_) return;
    // Cleared before the child is stopped, so handleExit sees a requested end. It also makes a
    // second terminate return early.
    isRunning_ = false;
    retryLimit_.stop();
    // The interrupt has to be sent before stopChild, while there is still a child to receive it.
    if (threadId_ && activeTurnId_)
        sendRequest("turn/interrupt", {{"threadId", *threadId_}, {"turnId", *activeTurnId_}});
    pendingApprovalTypes_.clear();
    pendingQuestionIds_.clear();
    stopChild();
}

// --- the actor's operations ---

boost::asio::awaitable<void> CodexSession::handleApprovalAnswer(std::string answer) {
    // The answer is moved into the closure, and the closure lives in the coroutine's frame, so
    // both last until the work has run on the actor.
    std::function<void()> work = [this, answer = std::move(answer)] { handleApprovalAnswerNow(answer); };
    co_await onActor(work);
}

}  // namespace bexil::agents
