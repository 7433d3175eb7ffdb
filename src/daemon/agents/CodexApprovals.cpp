/*
 * Turns Codex app server requests into question lists for the phone, and turns the phone's replies
 * into result objects for the server. The question builders gather text and options from the
 * request's params, fill one AgentQuestion through a shared helper and return its JSON in an
 * array. On the way back, a chosen option becomes a decision word that is wrapped in a result,
 * while a structured user-input answer is rebuilt under its question id. The functions hold no
 * state between calls, so the approval id and type written into each entry are what tie an answer
 * to its request.
 */
#include "daemon/agents/CodexApprovals.hpp"

#include <algorithm>
#include <cctype>

#include "daemon/agents/AgentQuestion.hpp"
#include "shared/util/Json.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil::agents {
namespace {

// Fills the fields that every kind of question shares. The header and type arrive as views and are
// copied into the question here, so callers may pass temporaries.
AgentQuestion entry(std::int64_t id, std::string_view type, std::string question, std::string_view header,
                    std::vector<std::string> options) {
    AgentQuestion q;
    q.question = std::move(question);
    q.header = std::string(header);
    q.options = std::move(options);
    q.approvalId = id;
    q.approvalType = std::string(type);
    return q;
}

boost::json::array single(const AgentQuestion& q) {
    boost::json::array list;
    list.emplace_back(q.toJson());
    return list;
}

// Gives the fallback when stringMember finds no value under the key, so a request with sparse
// params still yields a readable question.
std::string stringOr(const boost::json::object& params, std::string_view key, std::string_view fallback) {
    return std::string(json::stringMember(params, key).value_or(fallback));
}

}  // namespace

// Matches the whole method name, case included; a method not listed here gets "unknown" rather
// than an error. The views returned point at string literals and stay valid for good.
std::string_view CodexApprovals::approvalTypeForMethod(std::string_view method) {
    if (method == "item/commandExecution/requestApproval") return "command";
    if (method == "item/fileChange/requestApproval") return "fileChange";
    if (method == "item/permissions/requestApproval") return "permissions";
    if (method == "item/tool/requestUserInput") return "userInput";
    if (method == "mcpServer/elicitation/request") return "elicitation";
    return "unknown";
}

std::string CodexApprovals::commandText(const boost::json::object& params) {
    return stringOr(params, "command", "Unknown command");
}

std::string CodexApprovals::fileChangeText(const boost::json::object& params) {
    return stringOr(params, "reason", "Codex wants to modify files");
}

boost::json::array CodexApprovals::commandQuestion(std::int64_t id, const boost::json::object& params) {
    // With command "ls", cwd "/tmp" and reason "list files" the text reads "Codex wants to run:",
    // a blank line, `ls` in backticks, "in /tmp" on the next line, then a blank line and "Reason:
    // list files". The cwd and reason parts are left out when absent.
    std::string text = "Codex wants to run:\n\n`" + commandText(params) + "`";
    if (auto cwd = json::stringMember(params, "cwd")) text += "\nin " + std::string(*cwd);
    if (auto reason = json::stringMember(params, "reason")) text += "\n\nReason: " + std::string(*reason);
    return single(
        entry(id, "command", std::move(text), "Command Approval", {"Allow", "Allow for Session", "Deny", "Cancel"}));
}

boost::json::array CodexApprovals::fileChangeQuestion(std::int64_t id, const boost::json::object& params) {
    return single(entry(id, "fileChange", fileChangeText(params), "File Change Approval",
                        {"Allow", "Allow for Session", "Deny", "Cancel"}));
}

boost::json::array CodexApprovals::permissionsQuestion(std::int64_t id, const boost::json::object& params) {
    // Offers no session-wide choice, unlike the command and file-change questions.
    return single(entry(id, "permissions", stringOr(params, "reason", "Codex is requesting additional permissions"),
                        "Permission Request", {"Allow", "Deny"}));
}

boost::json::array CodexApprovals::unknownQuestion(std::int64_t id, std::string_view method,
                                                   const boost::json::object& params) {
    std::string text = "Codex is requesting approval";
    // The first key present wins, in this order: params with both "reason" and "message" show the
    // reason. With none of the three, the general sentence above stays.
    for (auto key : {"command", "reason", "message"}) {
        if (auto value = json::stringMember(params, key)) {
            text = std::string(*value);
            break;
        }
    }
    // The method name is added in either case, so the user can tell what kind of request this is
    // even when the params say little.
    text += "\n\n(method: " + std::string(method) + ")";
    return single(entry(id, "unknown", std::move(text), "Approval Request", {"Allow", "Deny"}));
}

boost::json::array CodexApprovals::elicitationQuestion(std::int64_t id, const boost::json::object& params) {
    return single(entry(id, "elicitation", stringOr(params, "message", "MCP server is requesting input"),
                        "Input from " + stringOr(params, "serverName", "MCP"), {"Accept", "Decline", "Cancel"}));
}

boost::json::array CodexApprovals::userInputQuestions(std::int64_t id, const boost::json::array& questions) {
    boost::json::array list;
    for (auto& element : questions) {
        // Elements that are not objects are skipped, so the list can be shorter than the input, or
        // empty.
        if (!element.is_object()) continue;
        auto& q = element.get_object();
        // Options without a label are left out. A question with no options keeps an empty label
        // list and is still sent.
        std::vector<std::string> labels;
        if (auto* options = json::arrayMember(q, "options")) {
            for (auto& option : *options) {
                if (!option.is_object()) continue;
                if (auto label = json::stringMember(option.get_object(), "label")) labels.emplace_back(*label);
            }
        }
        auto e = entry(id, "userInput", stringOr(q, "question", ""), stringOr(q, "header", ""), std::move(labels));
        e.isSecret = json::boolMember(q, "isSecret").value_or(false);
        auto questionId = json::stringMember(q, "id");
        // A question without an id gets a fresh one, since userInputResult refuses an answer that
        // carries no "_questionId".
        e.questionId = questionId ? std::string(*questionId) : newUuidText();
        list.emplace_back(e.toJson());
    }
    return list;
}

std::string_view CodexApprovals::decisionForOption(std::string_view option) {
    std::string lower(option);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7F may be as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    // Must come before the plain "allow" test: "Allow for Session" contains "allow" too and would
    // otherwise be narrowed to a single accept.
    if (has("allow for session") || has("acceptforsession")) return "acceptForSession";
    if (has("allow") || has("accept")) return "accept";
    if (has("cancel")) return "cancel";
    // Text that matches no word, "Deny" and the empty string included, declines, so an
    // unrecognised answer does not grant anything.
    return "decline";
}

std::string_view CodexApprovals::elicitationAction(std::string_view decision) {
    if (decision == "accept") return "accept";
    if (decision == "cancel") return "cancel";
    // Everything but the two exact words above declines, "acceptForSession" included; the
    // elicitation question does not offer that choice.
    return "decline";
}

std::optional<boost::json::object> CodexApprovals::userInputResult(std::string_view answerText) {
    boost::json::value parsed;
    try {
        // A plain answer such as "yes please" is not JSON, so the parse throws and the caller gets
        // nothing instead of an exception. Valid JSON that is not an object, such as 42, ends the
        // same way below.
        parsed = json::parse(answerText);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parsed.is_object()) return std::nullopt;
    auto questionId = json::stringMember(parsed.get_object(), "_questionId");
    auto answer = json::stringMember(parsed.get_object(), "answer");
    if (!questionId || !answer) return std::nullopt;
    boost::json::array answers;
    answers.emplace_back(*answer);
    // Built from the inside out: {"_questionId": "q1", "answer": "yes"} becomes {"answers": {"q1":
    // {"answers": ["yes"]}}}. CodexSession::sendResponse looks for the outer "answers" key to keep
    // the answer text out of the log.
    boost::json::object perQuestion;
    perQuestion["answers"] = std::move(answers);
    boost::json::object byId;
    byId[*questionId] = std::move(perQuestion);
    boost::json::object result;
    result["answers"] = std::move(byId);
    return result;
}

boost::json::object CodexApprovals::decisionResult(std::string_view decision) {
    boost::json::object result;
    result["decision"] = decision;
    return result;
}

}  // namespace bexil::agents
