/*
 * Checks how filter values and query strings are turned into text, first quoting inside a list and
 * then percent-encoding for the URL.
 */
#include "shared/account/PostgrestQuery.hpp"

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(PostgrestQueryTest, ListMembersAreQuotedWhenTheyCarrySyntax) {
    struct Case {
        std::string value, quoted;
    };
    // Dots and colons force quotes just as commas and brackets do, while hyphens do not. Quotes
    // and backslashes gain a backslash, and a line break stays raw inside the quotes.
    std::vector<Case> cases = {
        {"running", "running"},
        {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {"a,b", "\"a,b\""},
        {"b)", "\"b)\""},
        {"1.5", "\"1.5\""},
        {"x:y", "\"x:y\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"", "\"\""},
        {"line\nbreak", "\"line\nbreak\""},
    };
    for (auto& c : cases) EXPECT_EQ(quoteListMember(c.value), c.quoted) << c.value;
    EXPECT_EQ(Filter::in("status", {"a,b", "c"}).expression(), "in.(\"a,b\",c)");
    EXPECT_EQ(Filter::is("x", Filter::IsValue::null).expression(), "is.null");
}

TEST(PostgrestQueryTest, QueryTextEncodesEverythingThatCouldEndAParameter) {
    // A plus must become %2B, since a raw one may be read as a space.
    EXPECT_EQ(encodeQueryComponent("a&b=c+d e#f%g\n"), "a%26b%3Dc%2Bd%20e%23f%25g%0A");
    EXPECT_EQ(encodeQueryComponent("in.(a,b)"), "in.(a,b)");
    // Encoding works on UTF-8 bytes, so one accented letter gives two escapes.
    EXPECT_EQ(encodeQueryComponent("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(buildQueryString({{"select", "*"}, {"id", "eq.1&x=2"}}), "select=*&id=eq.1%26x%3D2");
}

}  // namespace
}  // namespace bexil
