/*
 * Checks the translation between Codex approval requests and the question lists shown to the user.
 * A request's method name gives an approval type, builders turn the parameters into question
 * objects, and the chosen option is mapped back to a decision, or the typed answer to an answers
 * object. The question objects carry _approvalId and _approvalType, and user input adds
 * _questionId, which the reply has to bring back. The tests share no state.
 */
#include "daemon/agents/CodexApprovals.hpp"

#include <gtest/gtest.h>

#include "shared/util/Json.hpp"

namespace bexil::agents {
namespace {

boost::json::object object(std::string_view text) { return json::parse(text).as_object(); }

TEST(CodexApprovalsTest, CommandQuestionShowsCommandFolderAndReason) {
    auto list = CodexApprovals::commandQuestion(7, object(R"({"command":"ls","cwd":"/tmp","reason":"list"})"));
    ASSERT_EQ(list.size(), 1u);
    auto& q = list[0].as_object();
    // Each optional part brings its own line breaks: cwd adds the "in" line and reason the last
    // paragraph. With no parameters both vanish and the command falls back to a fixed text, as the
    // bare case shows.
    EXPECT_EQ(q.at("question").as_string(), "Codex wants to run:\n\n`ls`\nin /tmp\n\nReason: list");
    EXPECT_EQ(q.at("header").as_string(), "Command Approval");
    EXPECT_EQ(json::toText(q.at("options")), R"(["Allow","Allow for Session","Deny","Cancel"])");
    EXPECT_EQ(q.at("multiSelect").as_bool(), false);
    EXPECT_EQ(q.at("_approvalId").as_int64(), 7);
    EXPECT_EQ(q.at("_approvalType").as_string(), "command");
    // The key is left out here rather than set to false; user input questions do carry it.
    EXPECT_FALSE(q.contains("isSecret"));

    auto bare = CodexApprovals::commandQuestion(1, {});
    EXPECT_EQ(bare[0].as_object().at("question").as_string(), "Codex wants to run:\n\n`Unknown command`");
}

TEST(CodexApprovalsTest, OtherKindsUseTheirTextsAndDefaults) {
    struct Case {
        boost::json::array list;
        const char* question;
        const char* header;
        const char* options;
        const char* type;
    };
    // Each kind is built once with empty parameters to show its default text. Given both a reason
    // and a message, the unknown kind shows the reason, and it appends the method name in either
    // case.
    Case cases[] = {
        {CodexApprovals::fileChangeQuestion(1, {}), "Codex wants to modify files", "File Change Approval",
         R"(["Allow","Allow for Session","Deny","Cancel"])", "fileChange"},
        {CodexApprovals::fileChangeQuestion(1, object(R"({"reason":"edit a.c"})")), "edit a.c", "File Change Approval",
         R"(["Allow","Allow for Session","Deny","Cancel"])", "fileChange"},
        {CodexApprovals::permissionsQuestion(1, {}), "Codex is requesting additional permissions", "Permission Request",
         R"(["Allow","Deny"])", "permissions"},
        {CodexApprovals::unknownQuestion(1, "x/y", object(R"({"reason":"r","message":"m"})")), "r\n\n(method: x/y)",
         "Approval Request", R"(["Allow","Deny"])", "unknown"},
        {CodexApprovals::unknownQuestion(1, "x/y", {}), "Codex is requesting approval\n\n(method: x/y)",
         "Approval Request", R"(["Allow","Deny"])", "unknown"},
        {CodexApprovals::elicitationQuestion(1, {}), "MCP server is requesting input", "Input from MCP",
         R"(["Accept","Decline","Cancel"])", "elicitation"},
        {CodexApprovals::elicitationQuestion(1, object(R"({"message":"token?","serverName":"gh"})")), "token?",
         "Input from gh", R"(["Accept","Decline","Cancel"])", "elicitation"},
    };
    for (auto& c : cases) {
        auto& q = c.list.at(0).as_object();
        EXPECT_EQ(q.at("question").as_string(), c.question);
        EXPECT_EQ(q.at("header").as_string(), c.header);
        EXPECT_EQ(json::toText(q.at("options")), c.options);
        EXPECT_EQ(q.at("_approvalType").as_string(), c.type);
    }
}

TEST(CodexApprovalsTest, UserInputGivesOneEntryPerQuestionSharingTheApprovalId) {
    auto params = object(R"({"questions":[
        {"id":"q1","question":"Name?","header":"Who","options":[{"label":"A"},{"x":1},{"label":"B"}]},
        {"question":"Token?","isSecret":true}]})");
    auto list = CodexApprovals::userInputQuestions(12, params.at("questions").as_array());
    ASSERT_EQ(list.size(), 2u);
    auto& first = list[0].as_object();
    auto& second = list[1].as_object();
    EXPECT_EQ(first.at("_questionId").as_string(), "q1");
    // The option without a label is skipped, not turned into an empty entry.
    EXPECT_EQ(json::toText(first.at("options")), R"(["A","B"])");
    EXPECT_EQ(first.at("isSecret").as_bool(), false);
    EXPECT_EQ(second.at("header").as_string(), "");
    EXPECT_EQ(second.at("isSecret").as_bool(), true);
    // The second question has no id, so one is made up; 36 is the length of a UUID as text, 32 hex
    // digits and 4 hyphens. An answer needs this id, because userInputResult gives nothing without
    // it.
    EXPECT_EQ(second.at("_questionId").as_string().size(), 36u);  // a fresh UUID
    EXPECT_EQ(json::toText(second.at("options")), "[]");
    for (auto& e : list) {
        EXPECT_EQ(e.as_object().at("_approvalId").as_int64(), 12);
        EXPECT_EQ(e.as_object().at("_approvalType").as_string(), "userInput");
    }
}

TEST(CodexApprovalsTest, MapsOptionsToDecisionsAndElicitationActions) {
    struct Case {
        const char* option;
        const char* decision;
        const char* action;
    };
    const Case cases[] = {
        {"Allow for Session", "acceptForSession", "decline"},
        {"acceptForSession", "acceptForSession", "decline"},
        {"Allow", "accept", "accept"},
        {"Accept", "accept", "accept"},
        {"Cancel", "cancel", "cancel"},
        {"Deny", "decline", "decline"},
        {"Decline", "decline", "decline"},
        {"whatever", "decline", "decline"},
    };
    for (auto& c : cases) {
        // The two mappings run in sequence: the option text becomes a decision, and that decision
        // becomes the elicitation action. acceptForSession has no elicitation counterpart and so
        // declines. Text that matches nothing also declines, so an unexpected option does not
        // approve a request.
        auto decision = CodexApprovals::decisionForOption(c.option);
        EXPECT_EQ(decision, c.decision) << c.option;
        EXPECT_EQ(CodexApprovals::elicitationAction(decision), c.action) << c.option;
    }
}

TEST(CodexApprovalsTest, UserInputResultCarriesOnlyThatQuestionsAnswer) {
    auto result = CodexApprovals::userInputResult(R"({"_approvalId":3,"_questionId":"q2","answer":"hunter2"})");
    ASSERT_TRUE(result);
    // The answer sits in a list under its question id, and the approval id is not carried over.
    // Without a question id, or with text that is not JSON, there is no result.
    EXPECT_EQ(json::toText(*result), R"({"answers":{"q2":{"answers":["hunter2"]}}})");
    EXPECT_FALSE(CodexApprovals::userInputResult(R"({"_approvalId":3,"answer":"x"})"));
    EXPECT_FALSE(CodexApprovals::userInputResult("plain text"));
}

TEST(CodexApprovalsTest, KnowsTheTypeOfEachServerRequest) {
    EXPECT_EQ(CodexApprovals::approvalTypeForMethod("item/commandExecution/requestApproval"), "command");
    EXPECT_EQ(CodexApprovals::approvalTypeForMethod("item/fileChange/requestApproval"), "fileChange");
    EXPECT_EQ(CodexApprovals::approvalTypeForMethod("item/permissions/requestApproval"), "permissions");
    EXPECT_EQ(CodexApprovals::approvalTypeForMethod("item/tool/requestUserInput"), "userInput");
    EXPECT_EQ(CodexApprovals::approvalTypeForMethod("mcpServer/elicitation/request"), "elicitation");
    // A method that is not recognised is no error: it gets the same type that unknownQuestion puts
    // in its entry.
    EXPECT_EQ(CodexApprovals::approvalTypeForMethod("something/else"), "unknown");
}

}  // namespace
}  // namespace bexil::agents
