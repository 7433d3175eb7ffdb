#include "daemon/agents/GeminiPermissions.hpp"

#include <gtest/gtest.h>

#include "shared/util/Json.hpp"

namespace bexil::agents {
namespace {

using Outcome = GeminiPermissions::Outcome;

TEST(GeminiPermissionsTest, ToolApprovalShowsTitleAndContentTexts) {
    auto params = json::parse(R"({"toolCall":{"toolCallId":"shell-1","title":"Run ls",
        "content":[{"content":{"text":"ls -la"}},{"content":{"x":1}},{"type":"diff"},{"content":{"text":"in /tmp"}}]}})");
    auto call = GeminiPermissions::readToolCall(params.as_object());
    EXPECT_FALSE(call.isAskUser);
    auto list = GeminiPermissions::toolApprovalQuestion(5, call);
    EXPECT_EQ(json::toText(list), R"([{"question":"Run ls\n\nls -la\n\nin /tmp","header":"Tool Approval",)"
                                  R"("options":["Allow","Always Allow","Deny"],"multiSelect":false,)"
                                  R"("_permissionRpcId":5,"_isGeminiPermission":true}])");
}

TEST(GeminiPermissionsTest, AskUserQuestionDropsThePrefixAndOffersFreeText) {
    auto params = json::parse(R"({"toolCall":{"toolCallId":"ask_user-3","title":"Asking user: Which port?"}})");
    auto call = GeminiPermissions::readToolCall(params.as_object());
    EXPECT_TRUE(call.isAskUser);
    auto list = GeminiPermissions::askUserQuestion(9, call);
    auto& q = list.at(0).as_object();
    EXPECT_EQ(q.at("question").as_string(), "Which port?");
    EXPECT_EQ(q.at("header").as_string(), "");
    EXPECT_TRUE(q.at("options").as_array().empty());
    EXPECT_EQ(q.at("_permissionRpcId").as_int64(), 9);

    auto empty = GeminiPermissions::readToolCall({});
    EXPECT_EQ(empty.toolCallId, "");
    EXPECT_FALSE(empty.isAskUser);
}

TEST(GeminiPermissionsTest, MapsAnswersToOutcomes) {
    struct Case {
        const char* answer;
        Outcome outcome;
    };
    const Case cases[] = {
        {"Allow", Outcome::proceedOnce},      {"Always Allow", Outcome::proceedAlways}, {"Deny", Outcome::cancelled},
        {"always deny", Outcome::cancelled},  {"REJECT it", Outcome::cancelled},        {"cancel", Outcome::cancelled},
        {"sure thing", Outcome::proceedOnce},
    };
    for (auto& c : cases) EXPECT_EQ(GeminiPermissions::outcomeForAnswer(c.answer), c.outcome) << c.answer;
    EXPECT_EQ(json::toText(GeminiPermissions::result(Outcome::proceedOnce)),
              R"({"outcome":{"outcome":"selected","optionId":"proceed_once"}})");
    EXPECT_EQ(json::toText(GeminiPermissions::result(Outcome::proceedAlways)),
              R"({"outcome":{"outcome":"selected","optionId":"proceed_always"}})");
    EXPECT_EQ(json::toText(GeminiPermissions::result(Outcome::cancelled)), R"({"outcome":{"outcome":"cancelled"}})");
}

}  // namespace
}  // namespace bexil::agents
