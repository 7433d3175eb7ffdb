#include "shared/util/Json.hpp"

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
