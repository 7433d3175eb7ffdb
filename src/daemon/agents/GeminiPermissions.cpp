/*
 * Translates between the Gemini CLI's permission requests and the question format the phone shows.
 * A request is first read into a plain struct that tolerates missing fields, then turned into a
 * one-entry question list carrying the request's id. The phone's answer comes back as free text,
 * is sorted into one of three outcomes, and that outcome becomes the JSON result for the CLI.
 */
#include "daemon/agents/GeminiPermissions.hpp"

#include <algorithm>
#include <cctype>

#include "daemon/agents/AgentQuestion.hpp"
#include "shared/util/Json.hpp"

namespace bexil::agents {
namespace {

boost::json::object question(std::int64_t rpcId, std::string text, std::string_view header,
                             std::vector<std::string> options) {
    AgentQuestion q;
    q.question = std::move(text);
    q.header = std::string(header);
    q.options = std::move(options);
    // Ties the answer to its request; the session looks the pending permission up by this id.
    q.permissionRpcId = rpcId;
    q.isGeminiPermission = true;
    return q.toJson();
}

}  // namespace

GeminiPermissions::ToolCall GeminiPermissions::readToolCall(const boost::json::object& params) {
    ToolCall call;
    auto* toolCall = json::objectMember(params, "toolCall");
    if (!toolCall) return call;
    call.toolCallId = std::string(json::stringMember(*toolCall, "toolCallId").value_or(""));
    call.title = std::string(json::stringMember(*toolCall, "title").value_or(""));
    // The id's prefix is the sole sign of a question; a missing id reads as empty and so counts as
    // an ordinary tool.
    call.isAskUser = call.toolCallId.starts_with("ask_user-");
    if (auto* content = json::arrayMember(*toolCall, "content")) {
        for (auto& entry : *content) {
            if (!entry.is_object()) continue;
            auto* inner = json::objectMember(entry.get_object(), "content");
            if (!inner) continue;
            if (auto text = json::stringMember(*inner, "text")) call.contentTexts.emplace_back(*text);
        }
    }
    return call;
}

boost::json::array GeminiPermissions::toolApprovalQuestion(std::int64_t rpcId, const ToolCall& call) {
    std::string text = call.title;
    // A title "Run ls" with one content text "ls -la" becomes "Run ls", a blank line, then "ls
    // -la".
    for (auto& content : call.contentTexts) text += "\n\n" + content;
    boost::json::array list;
    list.emplace_back(question(rpcId, std::move(text), "Tool Approval", {"Allow", "Always Allow", "Deny"}));
    return list;
}

boost::json::array GeminiPermissions::askUserQuestion(std::int64_t rpcId, const ToolCall& call) {
    std::string_view text = call.title;
    constexpr std::string_view prefix = "Asking user: ";
    // "Asking user: Which color?" is shown as "Which color?"; a title without the prefix stays
    // whole.
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    boost::json::array list;
    // No options are offered, since the answer is free text.
    list.emplace_back(question(rpcId, std::string(text), "", {}));
    return list;
}

GeminiPermissions::Outcome GeminiPermissions::outcomeForAnswer(std::string_view answer) {
    std::string lower(answer);
    // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
    // which bytes of UTF-8 text can be as plain `char`.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    // Refusal is tested first, so "Always deny" cancels although it contains "always".
    if (has("deny") || has("cancel") || has("reject")) return Outcome::cancelled;
    if (has("always")) return Outcome::proceedAlways;
    return Outcome::proceedOnce;
}

boost::json::object GeminiPermissions::result(Outcome outcome) {
    boost::json::object inner;
    switch (outcome) {
    case Outcome::proceedOnce:
        inner["outcome"] = "selected";
        inner["optionId"] = "proceed_once";
        break;
    case Outcome::proceedAlways:
        inner["outcome"] = "selected";
        inner["optionId"] = "proceed_always";
        break;
    // A cancelled outcome names no option, unlike the two selected ones.
    case Outcome::cancelled: inner["outcome"] = "cancelled"; break;
    }
    boost::json::object result;
    result["outcome"] = std::move(inner);
    return result;
}

}  // namespace bexil::agents
