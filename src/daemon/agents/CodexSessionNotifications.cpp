// The app server's notifications while a turn runs, and the text they give
// the phone.

#include "daemon/agents/AgentText.hpp"
#include "daemon/agents/AgentTokenUsage.hpp"
#include "daemon/agents/CodexSession.hpp"
#include "shared/util/Json.hpp"

namespace bexil::agents {
namespace {

// Turns the app server's notifications into text for the phone and into the state of the running
// turn. Message deltas are streamed in pieces and also collected whole, so that
// `handleTurnCompleted` can send the last message again as the final one when no tool ran after
// it. Errors the server retries start `retryLimit_`; once that bound passes, `giveUpRetrying`
// interrupts the turn and reports the failure itself. The turn's own end then only clears state,
// and may start a held prompt.
const std::string kMessageMarker = "\xF0\x9F\x93\x8B ";        // U+1F4CB
const std::string kReasoningMarker = "\xF0\x9F\x92\xAD ";      // U+1F4AD
const std::string kFailureMarker = "\xE2\x9D\x8C ";            // U+274C
// Two code points: the warning sign and the variation selector that asks for its emoji form.
const std::string kRetryMarker = "\xE2\x9A\xA0\xEF\xB8\x8F ";  // U+26A0 U+FE0F

}  // namespace

void CodexSession::handleNotification(const std::string& method, const boost::json::object& params) {
    log("<<< notification method=" + method);
    // Anything from the model means it is reachable again.
    if (method.starts_with("item/") || method == "turn/completed") retryLimit_.stop();
    if (method == "turn/started") {
        auto* turn = json::objectMember(params, "turn");
        auto turnId = turn ? json::stringMember(*turn, "id") : std::nullopt;
        if (!turnId) return;
        // The interrupt in `giveUpRetrying` needs this id; it is cleared again when the turn
        // completes or the thread turns idle.
        activeTurnId_ = std::string(*turnId);
        log("notification turn/started: turnId=" + *activeTurnId_);
    } else if (method == "item/agentMessage/delta") {
        auto delta = json::stringMember(params, "delta");
        if (!delta || delta->empty()) return;
        // The delta goes to two places: the full copy here for the end of the turn, and the
        // splitter below for streaming. "Hel" and "lo." give "Hello." here, however the splitter
        // cuts them.
        lastAgentMessageContent_ += *delta;
        agentMessageBuffer_.append(*delta,
                                   [this](std::string_view piece) { emit(kMessageMarker + std::string(piece)); });
    } else if (method == "item/started" || method == "item/completed") {
        auto* item = json::objectMember(params, "item");
        auto type = item ? json::stringMember(*item, "type") : std::nullopt;
        // `handleItemStarted` and `handleItemCompleted` dereference the type without a check, so
        // an item without one must stop here.
        if (!type) return;
        log("notification " + method + ": type=" + std::string(*type));
        if (method == "item/started")
            handleItemStarted(*item);
        else
            handleItemCompleted(*item);
    } else if (method == "item/commandExecution/outputDelta" || method == "item/fileChange/outputDelta" ||
               method == "thread/name/updated") {
        // Named explicitly so that these frequent or unneeded notices do not fall through to the
        // UNHANDLED log line.
        return;
    } else if (method == "item/reasoning/summaryTextDelta") {
        auto delta = json::stringMember(params, "delta");
        // Reasoning skips the splitter: each delta is emitted as it comes, with its own marker.
        if (delta && !delta->empty()) emit(kReasoningMarker + std::string(*delta));
    } else if (method == "turn/completed") {
        handleTurnCompleted(params);
    } else if (method == "thread/tokenUsage/updated") {
        handleTokenUsage(params);
    } else if (method == "thread/status/changed") {
        // The status is an object ({"type": "idle"}); older servers sent the text.
        std::string status(json::stringMember(params, "status").value_or("?"));
        if (auto* object = json::objectMember(params, "status"))
            status = json::stringMember(*object, "type").value_or("?");
        log("notification thread/status/changed: " + status);
        // Idle is a second sign, besides turn/completed, that the turn is over, so a held prompt
        // can start from either.
        if (status == "idle") {
            activeTurnId_.reset();
            if (startHeldMessageOnTurnEnd_) startHeldMessageAfterTurn();
        }
    } else if (method == "error") {
        auto* error = json::objectMember(params, "error");
        if (!error) return;
        std::string message(json::stringMember(*error, "message").value_or("Unknown error"));
        // A missing flag counts as false, which makes the error final and keeps it for the turn's
        // failure text.
        bool willRetry = json::boolMember(params, "willRetry").value_or(false);
        log("notification error: " + message + " willRetry=" + flagText(willRetry));
        if (willRetry) {
            emit(kRetryMarker + message + " (retrying...)\n");
            // What the server said, for the failure should the retries
            // outlast the bound.
            auto details = json::stringMember(*error, "additionalDetails");
            // The server's details are preferred to its general message. They are only stored
            // here; the user sees them if the bound passes.
            lastRetryError_ = text::readableFailure(details && !details->empty() ? *details : message);
            // The callback holds the session weakly, so a pending limit neither keeps it alive nor
            // touches it after its destruction.
            std::weak_ptr<CodexSession> weak = weak_from_this();
            retryLimit_.start(strand_, [weak] {
                if (auto self = weak.lock()) self->giveUpRetrying();
            });
        } else {
            // The turn's end carries it as its failure.
            lastTurnError_ = message;
        }
    } else if (method == "configWarning" || method == "warning") {
        // Configuration and model warnings reach the user once each.
        std::string text(json::stringMember(params, method == "warning" ? "message" : "summary").value_or(""));
        // The emptiness test comes first so that an empty text never enters the set. `insert`
        // reports false for a known text, so the same warning is shown once even if both methods
        // carry it.
        if (!text.empty() && shownWarnings_.insert(text).second) emit(kRetryMarker + text + "\n");
    } else {
        log("notification UNHANDLED: method=" + method);
    }
}

void CodexSession::handleItemStarted(const boost::json::object& item) {
    auto type = *json::stringMember(item, "type");
    // Each new message discards the collected text of the one before, so only the last message of
    // a turn can be promoted at its end.
    if (type == "agentMessage") {
        agentMessageBuffer_.clear();
        lastAgentMessageContent_.clear();
        hadToolAfterLastMessage_ = false;
    } else if (type == "commandExecution") {
        // Marks the text so far as something said before more work, which keeps
        // `handleTurnCompleted` from promoting it.
        hadToolAfterLastMessage_ = true;
        if (auto command = json::stringMember(item, "command"))
            log("notification item/started: command=" + std::string(*command));
    } else if (type == "fileChange") {
        hadToolAfterLastMessage_ = true;
        if (auto* changes = json::arrayMember(item, "changes")) {
            for (auto& change : *changes) {
                if (!change.is_object()) continue;
                auto& c = change.get_object();
                log("notification item/started: " + std::string(json::stringMember(c, "kind").value_or("update")) +
                    " " + std::string(json::stringMember(c, "path").value_or("?")));
            }
        }
    }
}

void CodexSession::handleItemCompleted(const boost::json::object& item) {
    auto type = *json::stringMember(item, "type");
    if (type == "agentMessage") {
        // Flushes what the splitter still holds, such as a last sentence without closing
        // punctuation, which would otherwise not be streamed.
        auto rest = agentMessageBuffer_.takeRest();
        if (!rest.empty()) emit(kMessageMarker + rest);
    } else if (type == "commandExecution") {
        log("notification item/completed: command status=" +
            std::string(json::stringMember(item, "status").value_or("completed")) +
            " exitCode=" + std::to_string(json::intMember(item, "exitCode").value_or(0)));
    }
}

void CodexSession::handleTurnCompleted(const boost::json::object& params) {
    activeTurnId_.reset();
    retryLimit_.stop();
    std::optional<std::string> failure;
    // Taken and cleared before the early return below, so an error from this turn cannot become
    // the failure text of the next. The `clear` is needed because a moved-from string has
    // unspecified content.
    auto turnError = std::move(lastTurnError_);
    lastTurnError_.clear();
    // The turn the retry bound already ended as a failure.
    if (abandonedTurn_) {
        // `giveUpRetrying` has already reported this turn, so neither a failure nor a completion
        // is sent again. The flag is lowered so that the next turn ends normally.
        abandonedTurn_ = false;
        lastAgentMessageContent_.clear();
        hadToolAfterLastMessage_ = false;
        if (startHeldMessageOnTurnEnd_) startHeldMessageAfterTurn();
        return;
    }
    if (auto* turn = json::objectMember(params, "turn")) {
        // A turn without a status counts as completed.
        std::string status(json::stringMember(*turn, "status").value_or("completed"));
        log("notification turn/completed: status=" + status +
            " hadToolAfterLastMessage=" + flagText(hadToolAfterLastMessage_));
        if (status == "failed") {
            auto* error = json::objectMember(*turn, "error");
            auto message = error ? json::stringMember(*error, "message") : std::nullopt;
            // The text comes from the turn's own error, then from the last error not retried, then
            // from a fixed phrase. With an empty error message and "quota reached" stored earlier,
            // the user gets the readable form of "quota reached".
            failure = text::readableFailure(message && !message->empty()
                                                ? *message
                                                : (turnError.empty() ? std::string_view("Turn failed") : turnError));
        } else if (status == "completed" && !hadToolAfterLastMessage_) {
            // "Done." as the last item is promoted, while "Let me check" followed by a command is
            // not.
            std::string message(text::trimWhitespaceAndNewlines(lastAgentMessageContent_));
            if (!message.empty()) {
                log("turn/completed: promoting final message to chat (" +
                    std::to_string(text::codePointCount(message)) + " chars)");
                // The marker must go out before the message, since it announces that the next text
                // replaces the streamed sentences.
                emit(std::string(kClearMarker));
                emit(message);
            }
        }
    }
    lastAgentMessageContent_.clear();
    hadToolAfterLastMessage_ = false;
    if (failure)
        reportFailure(*failure);
    else if (onComplete_)
        onComplete_("");
    // Comes last, so that the old turn is reported as ended before the held prompt begins a new
    // one.
    if (startHeldMessageOnTurnEnd_) startHeldMessageAfterTurn();
}

void CodexSession::handleTokenUsage(const boost::json::object& params) {
    auto usage = AgentTokenUsage::fromCodexNotification(params);
    if (!usage) return;
    // An update may carry only some counts, and the others keep their last value: after input
    // 1200, a notice with only output 50 reports 1200 and 50.
    if (usage->inputTokens) lastInputTokens_ = *usage->inputTokens;
    if (usage->outputTokens) lastOutputTokens_ = *usage->outputTokens;
    if (usage->contextWindow) lastContextWindow_ = *usage->contextWindow;
    log("notification tokenUsage: input=" + std::to_string(lastInputTokens_) +
        " output=" + std::to_string(lastOutputTokens_) + " context=" + std::to_string(lastContextWindow_));
    if (onStatusUpdate_) onStatusUpdate_(lastModel_, lastInputTokens_, lastOutputTokens_, lastContextWindow_);
}

void CodexSession::giveUpRetrying() {
    // The turn may have ended before the limit fired, and the interrupt needs both ids, so without
    // them there is nothing to end.
    if (!isRunning_ || !activeTurnId_ || !threadId_) return;
    log("retry limit passed " + std::string("\xE2\x80\x94") + " interrupting turn " + *activeTurnId_);
    // Raised before the interrupt is sent, so that the turn's end is recognised as already
    // reported.
    abandonedTurn_ = true;
    sendRequest("turn/interrupt", {{"threadId", *threadId_}, {"turnId", *activeTurnId_}});
    std::string reason = "The model API could not be reached for " + retryLimit_.limitText();
    if (!lastRetryError_.empty()) reason += " (" + lastRetryError_ + ")";
    // Reported at once, without waiting for the server to confirm the interrupt.
    reportFailure(reason);
}

}  // namespace bexil::agents
