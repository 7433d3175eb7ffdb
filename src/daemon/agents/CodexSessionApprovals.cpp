// The app server's requests to the session: approvals and questions, and the
// phone's answers to them.

#include "daemon/agents/AgentText.hpp"
#include "daemon/agents/CodexApprovals.hpp"
#include "daemon/agents/CodexSession.hpp"
#include "shared/util/Json.hpp"

namespace bexil::agents {

// Answers the requests that the app server sends to the session, by asking the user or by
// accepting at once. `handleServerRequest` picks a handler by method; in dangerous mode commands,
// file changes, permissions and unrecognised requests are accepted without asking, while user
// input and elicitations are still forwarded. Each forwarded request is first noted in
// `pendingApprovalTypes_` under its JSON-RPC id, then passed to `onAskUser_`. The answer comes
// back through `handleApprovalAnswerNow`, and `respondToApprovalWithOption` removes the note and
// replies under the same id.
void CodexSession::recordApproval(std::int64_t id, std::string_view type) {
    // A repeated id overwrites its earlier type. The map is sorted by id, which
    // `answerUnstructured` relies on to pick a request.
    pendingApprovalTypes_[id] = std::string(type);
}

void CodexSession::handleServerRequest(std::int64_t id, const std::string& method, const boost::json::object& params) {
    log("<<< server request id=" + std::to_string(id) + " method=" + method + " paramKeys=" + keyList(params));
    log("handleServerRequest: id=" + std::to_string(id) + " method=" + method + " permissionMode=" + modeText());
    log("handleServerRequest: params=" + std::string(text::prefixCharacters(json::toText(params), 500)));
    bool dangerous = permissionMode_ == PermissionMode::dangerous;
    auto type = CodexApprovals::approvalTypeForMethod(method);
    if (type == "command") {
        handleCommandApproval(id, params);
    } else if (type == "fileChange") {
        handleFileChangeApproval(id, params);
    } else if (type == "userInput") {
        handleUserInputRequest(id, params);
    } else if (type == "elicitation") {
        handleElicitationRequest(id, params);
    } else if (type == "permissions") {
        // The reply goes out before anything is recorded, so a later plain answer cannot be
        // matched to a request that is already settled.
        if (dangerous) {
            log("handleServerRequest: auto-accepting permissions (dangerous mode)");
            sendResponse(id, CodexApprovals::decisionResult("accept"));
            return;
        }
        recordApproval(id, type);
        auto list = CodexApprovals::permissionsQuestion(id, params);
        log("handleServerRequest: forwarding permissions question to iOS");
        sendApprovalQuestion(list);
    } else {
        log("handleServerRequest: UNHANDLED method=" + method + " \xE2\x80\x94 this is a catch-all");
        if (dangerous) {
            log("handleServerRequest: auto-accepting unknown request (dangerous mode)");
            sendResponse(id, CodexApprovals::decisionResult("accept"));
            return;
        }
        // A method that maps to no known type is still recorded, under "unknown", so that the
        // user's choice goes back as an ordinary decision and the server gets a reply.
        recordApproval(id, "unknown");
        auto list = CodexApprovals::unknownQuestion(id, method, params);
        log("handleServerRequest: forwarding unknown request as question to iOS");
        sendApprovalQuestion(list);
    }
}

void CodexSession::handleCommandApproval(std::int64_t id, const boost::json::object& params) {
    log("handleCommandApproval: id=" + std::to_string(id) +
        " command=" + std::string(text::prefixCharacters(CodexApprovals::commandText(params), 100)) +
        " permissionMode=" + modeText());
    if (permissionMode_ == PermissionMode::dangerous) {
        log("handleCommandApproval: auto-accepting (dangerous mode)");
        sendResponse(id, CodexApprovals::decisionResult("accept"));
        return;
    }
    // Recorded before the question leaves, so the type is already there when the answer arrives
    // without one.
    recordApproval(id, "command");
    sendApprovalQuestion(CodexApprovals::commandQuestion(id, params));
    log("handleCommandApproval: forwarding question to iOS");
}

// Follows the same steps as `handleCommandApproval`; the recorded type keeps the two apart when
// the answer comes.
void CodexSession::handleFileChangeApproval(std::int64_t id, const boost::json::object& params) {
    log("handleFileChangeApproval: id=" + std::to_string(id) +
        " reason=" + std::string(text::prefixCharacters(CodexApprovals::fileChangeText(params), 100)) +
        " permissionMode=" + modeText());
    if (permissionMode_ == PermissionMode::dangerous) {
        log("handleFileChangeApproval: auto-accepting (dangerous mode)");
        sendResponse(id, CodexApprovals::decisionResult("accept"));
        return;
    }
    recordApproval(id, "fileChange");
    sendApprovalQuestion(CodexApprovals::fileChangeQuestion(id, params));
    log("handleFileChangeApproval: forwarding question to iOS");
}

// Has no dangerous-mode shortcut: accepting cannot supply the content that a question asks for.
void CodexSession::handleUserInputRequest(std::int64_t id, const boost::json::object& params) {
    log("handleUserInputRequest: id=" + std::to_string(id) + " paramKeys=" + keyList(params));
    auto* questions = json::arrayMember(params, "questions");
    // Starts false when the array is missing, and one entry that is not an object turns it false
    // for the whole request: [{...}, "x"] is answered with empty answers, not forwarded in part.
    bool allObjects = questions != nullptr;
    if (questions)
        for (auto& q : *questions) allObjects = allObjects && q.is_object();
    if (!allObjects) {
        log("handleUserInputRequest: no questions array in params, sending empty answers");
        sendResponse(id, {{"answers", boost::json::object{}}});
        return;
    }
    log("handleUserInputRequest: " + std::to_string(questions->size()) + " question(s)");
    recordApproval(id, "userInput");
    auto list = CodexApprovals::userInputQuestions(id, *questions);
    std::vector<std::string> questionIds;
    for (auto& entry : list) {
        // The `at` and `as_` accessors throw on a missing key or another kind, so
        // `userInputQuestions` has to give every entry string "question", "header" and
        // "_questionId" members and an "options" array of strings.
        auto& e = entry.as_object();
        std::string labels;
        for (auto& o : e.at("options").as_array()) labels += (labels.empty() ? "" : ", ") + std::string(o.as_string());
        log("handleUserInputRequest: q=" + std::string(text::prefixCharacters(e.at("question").as_string(), 80)) +
            " header=" + std::string(e.at("header").as_string()) + " options=[" + labels + "]");
        questionIds.emplace_back(e.at("_questionId").as_string());
    }
    // Kept in the order of the questions, because `answerUnstructured` takes the first id when the
    // answer does not name one.
    pendingQuestionIds_[id] = std::move(questionIds);
    sendApprovalQuestion(list);
}

// Goes to the user in every permission mode. The fallbacks "MCP" and the empty message serve the
// log line only.
void CodexSession::handleElicitationRequest(std::int64_t id, const boost::json::object& params) {
    log("handleElicitationRequest: id=" + std::to_string(id) +
        " server=" + std::string(json::stringMember(params, "serverName").value_or("MCP")) +
        " message=" + std::string(text::prefixCharacters(json::stringMember(params, "message").value_or(""), 100)));
    recordApproval(id, "elicitation");
    sendApprovalQuestion(CodexApprovals::elicitationQuestion(id, params));
}

void CodexSession::sendApprovalQuestion(const boost::json::array& questions) {
    auto text = json::toText(questions);
    log(std::string("sendApprovalQuestion: sending to iOS \xE2\x80\x94 hasHandler=") + flagText(bool(onAskUser_)) +
        " payload=" + std::string(text::prefixCharacters(text, 300)));
    // All questions of one request travel as a single JSON array text. Without a handler nothing
    // is passed on here, and the request stays recorded as open.
    if (onAskUser_) onAskUser_(text, {});
}

void CodexSession::handleApprovalAnswerNow(const std::string& answer) {
    boost::json::value parsed;
    try {
        parsed = json::parse(answer);
    } catch (const std::exception&) {
        // Not JSON: a plain answer, read as such below (never logged, it
        // may be a typed secret).
    }
    // Failed parsing leaves `parsed` null, so plain text ends up here without an object. Text that
    // is valid JSON but not an object, such as 42, is treated as plain too.
    const boost::json::object* object = parsed.is_object() ? &parsed.get_object() : nullptr;
    auto approvalId = object ? json::intMember(*object, "_approvalId") : std::nullopt;
    if (!approvalId) {
        // The text may be a typed secret: it is never logged.
        log("handleApprovalAnswer: " + std::to_string(text::codePointCount(answer)) + " characters");
        log("handleApprovalAnswer: failed to parse structured response, falling back");
        // An object without an approval id gives up its "answer" text if it has one; otherwise the
        // whole input is used as the answer.
        answerUnstructured(object ? std::string(json::stringMember(*object, "answer").value_or(answer)) : answer);
        return;
    }
    std::string type;
    // The type named in the answer wins over the recorded one. The record is consulted only when
    // the answer names none, and "command" is assumed when neither knows.
    if (auto t = json::stringMember(*object, "_approvalType")) {
        type = std::string(*t);
    } else if (auto it = pendingApprovalTypes_.find(*approvalId); it != pendingApprovalTypes_.end()) {
        type = it->second;
        pendingApprovalTypes_.erase(it);
    } else {
        type = "command";
    }
    // An answer that lacks its choice is read as "Deny", so a missing member does not stand for
    // consent.
    std::string option(json::stringMember(*object, "answer").value_or("Deny"));
    // For user input only the ids are logged, since the answer itself may be a secret.
    if (type == "userInput") {
        log("handleApprovalAnswer: approvalId=" + std::to_string(*approvalId) + " type=" + type +
            " questionId=" + std::string(json::stringMember(*object, "_questionId").value_or("?")));
    } else {
        log("handleApprovalAnswer: " + std::string(text::prefixCharacters(answer, 200)));
        log("handleApprovalAnswer: approvalId=" + std::to_string(*approvalId) + " type=" + type + " option=" + option);
    }
    respondToApprovalWithOption(*approvalId, type, option, answer);
}

// An answer without its structure still answers the oldest open request, so
// the turn waiting on it goes on; with none open it steers the turn.
void CodexSession::answerUnstructured(const std::string& answer) {
    if (pendingApprovalTypes_.empty()) {
        respondToQuestionNow(answer);
        return;
    }
    // Takes the lowest open id, so with 7 and 9 open the answer goes to 7. The binding copies the
    // entry on purpose: `respondToApprovalWithOption` erases it from the map while still using the
    // type it was given.
    auto [id, type] = *pendingApprovalTypes_.begin();
    if (type != "userInput") {
        respondToApprovalWithOption(id, type, answer, answer);
        return;
    }
    auto ids = pendingQuestionIds_.find(id);
    // Rebuilds the structured form that `userInputResult` reads. For request 7 with question ids
    // "a" and "b", the answer "blue" becomes an object with "_approvalId" 7, "answer" "blue" and
    // "_questionId" "a".
    boost::json::object structured{{"_approvalId", id}, {"_approvalType", type}, {"answer", answer}};
    if (ids != pendingQuestionIds_.end() && !ids->second.empty()) structured["_questionId"] = ids->second.front();
    respondToApprovalWithOption(id, type, answer, json::toText(structured));
}

// Sends the one reply that closes a request. `option` is the chosen label and decides every type
// except user input, which reads the full `answer` text instead.
void CodexSession::respondToApprovalWithOption(std::int64_t id, const std::string& type, const std::string& option,
                                               const std::string& answer) {
    bool secret = type == "userInput";
    log("respondToApprovalWithOption: id=" + std::to_string(id) + " type=" + type +
        (secret ? std::string() : " option=" + option));
    // Erasing an absent id does nothing, which matters because `handleApprovalAnswerNow` may have
    // removed the entry already. When the answer named its own type, this is where the entry goes.
    pendingApprovalTypes_.erase(id);
    auto decision = std::string(CodexApprovals::decisionForOption(option));
    if (!secret) log("respondToApprovalWithOption: mapped decision=" + decision);

    if (type == "command" || type == "fileChange" || type == "permissions" || type == "unknown") {
        sendResponse(id, CodexApprovals::decisionResult(decision));
    } else if (type == "elicitation") {
        // Elicitations expect an "action" instead of a decision, so the option is mapped twice:
        // first to a decision, then to an action.
        auto action = std::string(CodexApprovals::elicitationAction(decision));
        log("respondToApprovalWithOption: elicitation action=" + action);
        sendResponse(id, {{"action", action}});
    } else if (type == "userInput") {
        pendingQuestionIds_.erase(id);
        auto result = CodexApprovals::userInputResult(answer);
        // Unusable input still gets a reply with empty answers, so that the server is not left
        // waiting on this id.
        if (!result) {
            log("respondToApprovalWithOption: userInput \xE2\x80\x94 failed to parse, sending empty answers");
            sendResponse(id, {{"answers", boost::json::object{}}});
            return;
        }
        // Reads the first key unchecked, so a result from `userInputResult` must hold at least one
        // entry under "answers". Only that id is logged, not the answer.
        auto& byId = result->at("answers").as_object();
        log("respondToApprovalWithOption: userInput questionId=" + std::string(byId.begin()->key()));
        sendResponse(id, *result);
    } else {
        // Reached when the answer itself carried a type that is not handled above; the request is
        // still replied to with the mapped decision.
        log("respondToApprovalWithOption: unknown type=" + type + ", sending decision");
        sendResponse(id, CodexApprovals::decisionResult(decision));
    }
}

}  // namespace bexil::agents
