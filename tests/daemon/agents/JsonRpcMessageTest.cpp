#include "daemon/agents/JsonRpcMessage.hpp"

#include <gtest/gtest.h>

namespace bexil::agents {
namespace {

using Kind = JsonRpcMessage::Kind;

TEST(JsonRpcMessageTest, ClassifiesByTheFirstRuleThatFits) {
    struct Case {
        const char* line;
        Kind kind;
    };
    const Case cases[] = {
        {R"({"id":1,"result":{}})", Kind::response},
        {R"({"id":1,"result":null,"method":"x"})", Kind::response},
        {R"({"id":2,"method":"item/tool/requestUserInput","params":{}})", Kind::serverRequest},
        {R"({"id":3,"error":{"code":-32600,"message":"bad"}})", Kind::errorResponse},
        {R"({"id":3,"error":"text"})", Kind::unrecognized},
        {R"({"method":"turn/started"})", Kind::notification},
        {R"({"method":5})", Kind::unrecognized},
        {R"({"other":true})", Kind::unrecognized},
        {R"([1,2])", Kind::notAnObject},
        {R"(not json)", Kind::notAnObject},
    };
    for (auto& c : cases) EXPECT_EQ(JsonRpcMessage::classify(c.line).kind, c.kind) << c.line;
}

TEST(JsonRpcMessageTest, ReadsErrorsParamsAndDefaults) {
    auto error = JsonRpcMessage::classify(R"({"id":"4","error":{}})");
    EXPECT_EQ(error.id, 4);
    EXPECT_EQ(error.errorCode, 0);
    EXPECT_EQ(error.errorMessage, "Unknown error");

    auto request = JsonRpcMessage::classify(R"({"id":9,"method":"m","params":[1]})");
    EXPECT_TRUE(request.params.empty());
    auto notification = JsonRpcMessage::classify(R"({"method":"m","params":{"a":1,"b":2}})");
    EXPECT_EQ(keyList(notification.params), "[a, b]");
}

TEST(JsonRpcMessageTest, AcceptsIntegerIdsAndWholeDecimalStringsOnly) {
    struct Case {
        const char* id;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"7", 7},
        {"\"7\"", 7},
        {"\"+7\"", 7},
        {"\"-12\"", -12},
        {"\"7a\"", std::nullopt},
        {"7.5", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"+\"", std::nullopt},
        {"null", std::nullopt},
        {"\" 7\"", std::nullopt},
        {"\"99999999999999999999\"", std::nullopt},
    };
    for (auto& c : cases) {
        auto message = JsonRpcMessage::classify(std::string(R"({"result":{},"id":)") + c.id + "}");
        EXPECT_EQ(message.id, c.expected) << c.id;
    }
    EXPECT_EQ(JsonRpcMessage::classify(R"({"id":"7a","result":{}})").idText(), "7a");
}

TEST(JsonRpcMessageTest, WritesCompactLinesWithOrWithoutTheVersionMember) {
    boost::json::object params{{"a", 1}};
    JsonRpcWriter codex;
    EXPECT_EQ(codex.request(1, "initialize", params), "{\"id\":1,\"method\":\"initialize\",\"params\":{\"a\":1}}\n");
    EXPECT_EQ(codex.notification("initialized"), "{\"method\":\"initialized\"}\n");
    EXPECT_EQ(codex.response(5, {{"decision", "accept"}}), "{\"id\":5,\"result\":{\"decision\":\"accept\"}}\n");
    JsonRpcWriter acp{.jsonrpc2 = true};
    EXPECT_EQ(acp.request(100, "initialize", {}),
              "{\"jsonrpc\":\"2.0\",\"id\":100,\"method\":\"initialize\",\"params\":{}}\n");
}

}  // namespace
}  // namespace bexil::agents
