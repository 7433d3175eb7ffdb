#include "support/standin/PostgrestQuery.hpp"
#include "support/standin/StandinHttp.hpp"

#include <gtest/gtest.h>

namespace bexil::testing::standin {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(PostgrestQuery, SplitsOnAmpersandAndSemicolonBeforeDecoding) {
    // An encoded separator stays part of its value because splitting comes first: %3B, %26 and %3D
    // turn into ; & and = in c. Malformed escapes such as %zz stay as written.
    EXPECT_EQ(parseQuery("a=1;b=2&c=%3B+x%26y%3D&flag&=v&d=%zz%4"),
              (Pairs{{"a", "1"}, {"b", "2"}, {"c", "; x&y="}, {"flag", ""}, {"", "v"}, {"d", "%zz%4"}}));
}

TEST(PostgrestQuery, InListsHonourQuotesAndBackslashes) {
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        std::string text;
        List expected;
    };
    Case cases[] = {
        {"()", std::vector<std::string>{}},
        {"(a,b)", std::vector<std::string>{"a", "b"}},
        {"(,)", std::vector<std::string>{"", ""}},
        {R"x(("a,b)",c))x", std::vector<std::string>{"a,b)", "c"}},
        {R"x(("say \"hi\"","back\\slash"))x", std::vector<std::string>{R"(say "hi")", R"(back\slash)"}},
        {R"x(("a"b))x", std::nullopt},
        {"(a", std::nullopt},
        {"a,b", std::nullopt},
        {"(a),b)", std::nullopt},
        {R"x(("open))x", std::nullopt},
    };
    // No value means a malformed list, while "()" is a valid list without items and "(,)" holds
    // two empty ones.
    for (auto& c : cases) EXPECT_EQ(parseInList(c.text), c.expected) << c.text;
}

TEST(PostgrestQuery, ReadsReservedParametersAndFilters) {
    auto q = parseTableQuery(
        "select=id,%20n:name&order=a.desc.nullslast,b&limit=5&offset=2&on_conflict=id&"
        "status=not.in.(x,y)&read_at=is.NULL&apikey=k");
    ASSERT_EQ(q.select.size(), 2u);
    EXPECT_EQ(q.select[1].column, "name");
    EXPECT_EQ(q.select[1].alias, "n");
    ASSERT_EQ(q.order.size(), 2u);
    EXPECT_TRUE(q.order[0].descending);
    EXPECT_EQ(q.order[0].nullsFirst, false);
    EXPECT_FALSE(q.order[1].nullsFirst);
    EXPECT_EQ(q.limit, 5u);
    EXPECT_EQ(q.offset, 2u);
    EXPECT_EQ(q.onConflict, std::vector<std::string>{"id"});
    // Eight parameters leave two filters; the reserved names and apikey are not taken for columns.
    ASSERT_EQ(q.filters.size(), 2u);
    EXPECT_TRUE(q.filters[0].negated);
    EXPECT_EQ(q.filters[0].op, FilterOp::in);
    // The operand of is.NULL comes out in lower case.
    EXPECT_EQ(q.filters[1].value, "null");
    for (auto bad : {"status=running", "status=is.maybe", "order=a.sideways", "limit=ten", "select=a(b)"})
        EXPECT_THROW(parseTableQuery(bad), HttpError) << bad;
}

}  // namespace
}  // namespace bexil::testing::standin
