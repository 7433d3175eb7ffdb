// The app server's notifications while a turn runs, and the text they give
// the phone.

#include "daemon/agents/AgentText.hpp"
#include "daemon/agents/AgentTokenUsage.hpp"
#include "daemon/agents/CodexSession.hpp"
#include "daemon/agents/JsonMember.hpp"

namespace bexil::agents {
namespace {

const std::string kMessageMarker = "\xF0\x9F\x93\x8B ";        // U+1F4CB
const std::string kReasoningMarker = "\xF0\x9F\x92\xAD ";      // U+1F4AD
const std::string kFailureMarker = "\xE2\x9D\x8C ";            // U+274C
const std::string kRetryMarker = "\xE2\x9A\xA0\xEF\xB8\x8F ";  // U+26A0 U+FE0F

}  // namespace

void CodexSession::handleNotification(const std::string& method, const boost::json::object& params) {
    log("<<< notification method=" + method);
    if (method == "turn/started") {
        auto* turn = objectMember(params, "turn");
        auto turnId = turn ? stringMember(*turn, "id") : std::nullopt;
        if (!turnId) return;
        activeTurnId_ = std::string(*turnId);
        log("notification turn/started: turnId=" + *activeTurnId_);
    } else if (method == "item/agentMessage/delta") {
        auto delta = stringMember(params, "delta");
        if (!delta || delta->empty()) return;
        lastAgentMessageContent_ += *delta;
        agentMessageBuffer_.append(*delta, [this](std::string_view piece) {
            if (onOutput_) onOutput_(kMessageMarker + std::string(piece));
        });
    } else if (method == "item/started" || method == "item/completed") {
        auto* item = objectMember(params, "item");
        auto type = item ? stringMember(*item, "type") : std::nullopt;
        if (!type) return;
        log("notification " + method + ": type=" + std::string(*type));
        if (method == "item/started")
            handleItemStarted(*item);
        else
            handleItemCompleted(*item);
    } else if (method == "item/commandExecution/outputDelta" || method == "item/fileChange/outputDelta" ||
               method == "thread/name/updated") {
        return;
    } else if (method == "item/reasoning/summaryTextDelta") {
        auto delta = stringMember(params, "delta");
        if (delta && !delta->empty() && onOutput_) onOutput_(kReasoningMarker + std::string(*delta));
    } else if (method == "turn/completed") {
        handleTurnCompleted(params);
    } else if (method == "thread/tokenUsage/updated") {
        handleTokenUsage(params);
    } else if (method == "thread/status/changed") {
        std::string status(stringMember(params, "status").value_or("?"));
        log("notification thread/status/changed: " + status);
        if (status == "idle") {
            activeTurnId_.reset();
            if (startHeldMessageOnTurnEnd_) startHeldMessageAfterTurn();
        }
    } else if (method == "error") {
        auto* error = objectMember(params, "error");
        if (!error) return;
        std::string message(stringMember(*error, "message").value_or("Unknown error"));
        bool willRetry = boolMember(params, "willRetry").value_or(false);
        log("notification error: " + message + " willRetry=" + flagText(willRetry));
        if (willRetry)
            emit(kRetryMarker + message + " (retrying...)\n");
        else
            emit(kFailureMarker + message + "\n");
    } else {
        log("notification UNHANDLED: method=" + method);
    }
}

void CodexSession::handleItemStarted(const boost::json::object& item) {
    auto type = *stringMember(item, "type");
    if (type == "agentMessage") {
        agentMessageBuffer_.clear();
        lastAgentMessageContent_.clear();
        hadToolAfterLastMessage_ = false;
    } else if (type == "commandExecution") {
        hadToolAfterLastMessage_ = true;
        if (auto command = stringMember(item, "command"))
            log("notification item/started: command=" + std::string(*command));
    } else if (type == "fileChange") {
        hadToolAfterLastMessage_ = true;
        if (auto* changes = arrayMember(item, "changes")) {
            for (auto& change : *changes) {
                if (!change.is_object()) continue;
                auto& c = change.get_object();
                log("notification item/started: " + std::string(stringMember(c, "kind").value_or("update")) + " " +
                    std::string(stringMember(c, "path").value_or("?")));
            }
        }
    }
}

void CodexSession::handleItemCompleted(const boost::json::object& item) {
    auto type = *stringMember(item, "type");
    if (type == "agentMessage") {
        auto rest = agentMessageBuffer_.takeRest();
        if (!rest.empty() && onOutput_) onOutput_(kMessageMarker + rest);
    } else if (type == "commandExecution") {
        log("notification item/completed: command status=" +
            std::string(stringMember(item, "status").value_or("completed")) +
            " exitCode=" + std::to_string(intMember(item, "exitCode").value_or(0)));
    }
}

void CodexSession::handleTurnCompleted(const boost::json::object& params) {
    activeTurnId_.reset();
    if (auto* turn = objectMember(params, "turn")) {
        std::string status(stringMember(*turn, "status").value_or("completed"));
        log("notification turn/completed: status=" + status +
            " hadToolAfterLastMessage=" + flagText(hadToolAfterLastMessage_));
        if (status == "failed") {
            if (auto* error = objectMember(*turn, "error"))
                emit(kFailureMarker + std::string(stringMember(*error, "message").value_or("Turn failed")) + "\n");
        } else if (status == "completed" && !hadToolAfterLastMessage_) {
            std::string message(text::trimWhitespaceAndNewlines(lastAgentMessageContent_));
            if (!message.empty()) {
                log("turn/completed: promoting final message to chat (" +
                    std::to_string(text::codePointCount(message)) + " chars)");
                if (onOutput_) {
                    onOutput_(std::string(kClearMarker));
                    onOutput_(message);
                }
            }
        }
    }
    lastAgentMessageContent_.clear();
    hadToolAfterLastMessage_ = false;
    if (onComplete_) onComplete_("");
    if (startHeldMessageOnTurnEnd_) startHeldMessageAfterTurn();
}

void CodexSession::handleTokenUsage(const boost::json::object& params) {
    auto usage = AgentTokenUsage::fromCodexNotification(params);
    if (!usage) return;
    if (usage->inputTokens) lastInputTokens_ = *usage->inputTokens;
    if (usage->outputTokens) lastOutputTokens_ = *usage->outputTokens;
    if (usage->contextWindow) lastContextWindow_ = *usage->contextWindow;
    log("notification tokenUsage: input=" + std::to_string(lastInputTokens_) +
        " output=" + std::to_string(lastOutputTokens_) + " context=" + std::to_string(lastContextWindow_));
    if (onStatusUpdate_) onStatusUpdate_(lastModel_, lastInputTokens_, lastOutputTokens_, lastContextWindow_);
}

}  // namespace bexil::agents
