#include "shared/util/Json.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace bexil {
namespace {

using namespace std::chrono;

boost::json::object row(const char* text) { return json::parse(text).as_object(); }

std::string errorOf(auto&& call) {
    try {
        call();
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "";
}

TEST(JsonTest, RequiredAndOptionalFieldsTellMissingFromWrong) {
    auto obj = row(R"({"s":"text","b":true,"i":-5,"u":18446744073709551615,"n":null,)"
                   R"("id":"0C5B8E0E-6D1E-4F44-9A0B-2F1D6E7C8A90","bad":"x"})");
    EXPECT_EQ(json::requireString(obj, "s"), "text");
    EXPECT_EQ(json::requireBool(obj, "b"), true);
    EXPECT_EQ(json::requireInt(obj, "i"), -5);
    EXPECT_EQ(uuidUpper(json::requireUuid(obj, "id")), "0C5B8E0E-6D1E-4F44-9A0B-2F1D6E7C8A90");
    EXPECT_EQ(json::optionalString(obj, "missing"), std::nullopt);
    EXPECT_EQ(json::optionalString(obj, "n"), std::nullopt);
    EXPECT_EQ(json::optionalInt(obj, "i"), -5);

    EXPECT_EQ(errorOf([&] { json::requireString(obj, "missing"); }), "key not found: missing");
    EXPECT_EQ(errorOf([&] { json::requireString(obj, "n"); }), "key not found: n");
    EXPECT_EQ(errorOf([&] { json::requireString(obj, "i"); }), "type mismatch: i");
    EXPECT_EQ(errorOf([&] { json::optionalBool(obj, "s"); }), "type mismatch: s");
    EXPECT_EQ(errorOf([&] { json::requireInt(obj, "u"); }), "type mismatch: u");
    EXPECT_EQ(errorOf([&] { json::requireUuid(obj, "bad"); }), "data corrupted: bad");
    EXPECT_EQ(errorOf([&] { json::requireObject(boost::json::value(1), "row"); }), "type mismatch: row");
}

// What other programs send is read leniently: each key read as every kind,
// so a member of another type reads as absent exactly like a missing one.
TEST(JsonTest, MemberReadersGiveAbsentForMissingOrOtherTypesAndNeverThrow) {
    auto obj = row(R"({"s":"text","b":false,"i":-5,"u":9223372036854775807,"big":9223372036854775808,)"
                   R"("d":1.5,"n":null,"o":{"k":1},"a":[1]})");
    struct Case {
        const char* key;
        std::optional<std::string_view> text;
        std::optional<std::int64_t> number;
        std::optional<bool> flag;
        bool object;
        bool array;
    };
    const Case cases[] = {
        {"s", "text", std::nullopt, std::nullopt, false, false},
        {"b", std::nullopt, std::nullopt, false, false, false},
        {"i", std::nullopt, -5, std::nullopt, false, false},
        {"u", std::nullopt, INT64_MAX, std::nullopt, false, false},
        {"big", std::nullopt, std::nullopt, std::nullopt, false, false},
        {"d", std::nullopt, std::nullopt, std::nullopt, false, false},
        {"n", std::nullopt, std::nullopt, std::nullopt, false, false},
        {"o", std::nullopt, std::nullopt, std::nullopt, true, false},
        {"a", std::nullopt, std::nullopt, std::nullopt, false, true},
        {"missing", std::nullopt, std::nullopt, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::stringMember(obj, c.key), c.text) << c.key;
        EXPECT_EQ(json::intMember(obj, c.key), c.number) << c.key;
        EXPECT_EQ(json::boolMember(obj, c.key), c.flag) << c.key;
        EXPECT_EQ(json::objectMember(obj, c.key) != nullptr, c.object) << c.key;
        EXPECT_EQ(json::arrayMember(obj, c.key) != nullptr, c.array) << c.key;
    }
    EXPECT_EQ(json::objectMember(obj, "o")->at("k").as_int64(), 1);
    EXPECT_EQ(json::arrayMember(obj, "a")->size(), 1u);
}

TEST(JsonTest, BackendDatesReadEitherFormAndNameTheBadText) {
    auto obj = row(R"({"a":"2026-01-31T09:15:02.123","b":"2026-01-31T09:15:02+00:00","c":"31/01/2026","d":5})");
    auto base = sys_days{2026y / 1 / 31} + 9h + 15min + 2s;
    EXPECT_EQ(json::requireBackendDate(obj, "a"), base + 123ms);
    EXPECT_EQ(json::optionalBackendDate(obj, "b"), base);
    EXPECT_EQ(json::optionalBackendDate(obj, "none"), std::nullopt);
    EXPECT_EQ(errorOf([&] { json::requireBackendDate(obj, "c"); }), "Invalid date format: 31/01/2026");
    EXPECT_EQ(errorOf([&] { json::requireBackendDate(obj, "d"); }), "type mismatch: d");
}

TEST(JsonTest, AbsentOptionalsAreLeftOutWhenWriting) {
    boost::json::object obj;
    json::putOptional(obj, "present", std::optional<std::string>("x"));
    json::putOptional(obj, "absent", std::optional<std::string>());
    json::putOptional(obj, "count", std::optional<int>(0));
    EXPECT_EQ(json::toText(obj), R"({"present":"x","count":0})");
    EXPECT_EQ(errorOf([] { json::parse("{\"a\":"); }).rfind("data corrupted", 0), 0u);
}

}  // namespace
}  // namespace bexil
