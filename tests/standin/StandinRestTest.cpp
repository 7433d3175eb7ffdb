/*
 * Checks the table routes under /rest/v1 for PostgREST behaviour: defaults on insert, row
 * ownership, filters and paging, single-object answers, upserts and error codes. Requests go
 * through the HTTP helpers of StandinFixture with the token of ada, bob or nobody. Where a reply
 * alone cannot prove that data was kept or changed, the tests read the tables directly through
 * backend.rows. Rows that need fixed ids and times are written straight into the backend, past the
 * REST layer and its ownership rules.
 */
#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"
#include "standin/StandinTestSupport.hpp"
#include "support/Eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace bexil::testing {
namespace {

using boost::json::array;
using boost::json::object;

// Starts each test with two signed-in users and no rows of their own, which the tests on missing
// profiles and exact row counts depend on.
class StandinRestTest : public StandinFixture {
protected:
    void SetUp() override {
        StandinFixture::SetUp();
        ada = account("ada@example.com");
        bob = account("bob@example.com");
    }

    // Turns an id into the letter case opposite to the one rows are stored in, so filters built
    // with it check matching by value. The id must be a valid UUID, because the parse result is
    // used unchecked.
    std::string upper(std::string_view id) { return uuidUpper(*parseUuid(id)); }

    // The ids of the rows a GET answers, in answer order.
    std::vector<std::string> ids(const HttpReply& reply) {
        // The order of the rows is kept, so comparing this list with an expected one tests sorting
        // as well as filtering.
        std::vector<std::string> out;
        auto rows = reply.json();
        for (auto& row : rows.as_array()) out.emplace_back(row.at("id").as_string());
        return out;
    }

    // Inserts a task for ada with a chosen id and creation time, which makes sort order and time
    // filters predictable. Returns the id for use in expected lists.
    std::string task(std::string_view id, std::string_view status, std::string_view created,
                     std::string_view description, std::optional<std::string_view> session = std::nullopt) {
        object row{{"id", id},
                   {"user_id", ada.id},
                   {"workspace_id", kWorkspace},
                   {"tab_id", "tab"},
                   {"description", description},
                   {"status", status},
                   {"created_at", created},
                   {"updated_at", created}};
        // The column is left out when no session is given, and such rows are the ones the is.null
        // filters must find.
        if (session) row["session_id"] = *session;
        backend.insertRow("agent_tasks", row);
        return std::string(id);
    }

    static constexpr std::string_view kWorkspace = "7e0c1c7c-52d2-4b8b-9a49-1c1f1f8d2a01";
    Account ada, bob;
};

// Sends only a few columns and checks what the backend adds by itself, then patches the row to see
// how a timestamp is rewritten.
TEST_F(StandinRestTest, InsertFillsIdTimestampsDefaultsAndTheOwnerFromTheToken) {
    auto reply = callJson("POST", "/rest/v1/machines", ada.accessToken,
                          object{{"hostname", "Ada's Mac"}, {"local_ip", "192.168.1.20"}}, kRepresentation);
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto row = reply.json().as_array().at(0).as_object();
    auto id = std::string(row.at("id").as_string());
    ASSERT_TRUE(parseUuid(id));
    // Parsing and printing in lower case must give the same text back, which proves that the id is
    // already in that form.
    EXPECT_EQ(uuidLower(*parseUuid(id)), id);
    // The request named no owner, so this value can only come from the access token.
    EXPECT_EQ(row.at("user_id"), ada.id.c_str());
    EXPECT_EQ(row.at("status"), "offline");
    EXPECT_TRUE(row.at("display_name").is_null());
    auto created = parseBackendDate(row.at("created_at").as_string());
    ASSERT_TRUE(created) << row.at("created_at");
    // Allows a difference in either direction, with the margin passed through scaled so that it
    // can be adapted to slow runs.
    EXPECT_LT(std::chrono::abs(*created - std::chrono::system_clock::now()),
              bexil::testing::scaled(std::chrono::seconds(5)));
    EXPECT_TRUE(std::string_view(row.at("created_at").as_string()).ends_with("+00:00"));

    // Without the Prefer header the insert still answers 201 but sends no row back.
    auto minimal = callJson("POST", "/rest/v1/machines", ada.accessToken, object{{"hostname", "second"}});
    EXPECT_EQ(minimal.status, 201);
    EXPECT_TRUE(minimal.body.empty());

    // Timestamps come back in the backend's own form, whatever form went in.
    auto patched = callJson("PATCH", "/rest/v1/machines?id=eq." + upper(id), ada.accessToken,
                            object{{"last_seen_at", "2026-01-05T09:30:00Z"}, {"status", "online"}}, kRepresentation);
    ASSERT_EQ(patched.status, 200) << patched.body;
    // The moment is unchanged and only the notation differs: a trailing Z goes in and +00:00 comes
    // out.
    EXPECT_EQ(patched.json().at(0).at("last_seen_at"), "2026-01-05T09:30:00+00:00");
    EXPECT_EQ(backend.rows("machines").size(), 2u);
}

// Rows of other users are treated as absent when read, patched or deleted, while writing a row in
// someone else's name is an error.
TEST_F(StandinRestTest, RowsBelongToTheirOwnerAlone) {
    auto mine =
        callJson("POST", "/rest/v1/machines", ada.accessToken, object{{"hostname", "ada-mac"}}, kRepresentation);
    auto id = std::string(mine.json().at(0).at("id").as_string());
    auto filter = "/rest/v1/machines?id=eq." + upper(id);

    EXPECT_EQ(call("GET", filter, ada.accessToken).json().as_array().size(), 1u);
    EXPECT_TRUE(call("GET", filter, bob.accessToken).json().as_array().empty());
    EXPECT_TRUE(call("GET", filter, backend.anonKey()).json().as_array().empty());

    // The patch matches no row that bob may see, so it succeeds with an empty list, and his delete
    // answers 204 as well. Those statuses look like success, so only the table check below shows
    // that the row survived.
    auto bobPatch = callJson("PATCH", filter, bob.accessToken, object{{"hostname", "stolen"}}, kRepresentation);
    EXPECT_EQ(bobPatch.status, 200);
    EXPECT_TRUE(bobPatch.json().as_array().empty());
    EXPECT_EQ(call("DELETE", filter, bob.accessToken).status, 204);
    ASSERT_EQ(backend.rows("machines").size(), 1u);
    EXPECT_EQ(backend.rows("machines").at(0).at("hostname"), "ada-mac");

    struct Case {
        std::string bearer;
        object row;
        int status;
    };
    // A signed-in user naming a foreign owner gets 403. The anonymous key gets 401 whether or not
    // it names an owner. The code is 42501 in each case, PostgreSQL's insufficient privilege.
    Case refused[] = {
        {bob.accessToken, {{"hostname", "x"}, {"user_id", upper(ada.id)}}, 403},
        {backend.anonKey(), {{"hostname", "x"}}, 401},
        {backend.anonKey(), {{"hostname", "x"}, {"user_id", ada.id}}, 401},
    };
    for (auto& c : refused) {
        auto reply = callJson("POST", "/rest/v1/machines", c.bearer, c.row);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.json().at("code"), "42501");
    }
    // Handing one's row to another user is refused as well.
    auto handOver = callJson("PATCH", filter, ada.accessToken, object{{"user_id", bob.id}});
    EXPECT_EQ(handOver.status, 403);
    EXPECT_EQ(backend.rows("machines").size(), 1u);
}

// Runs a table of query strings against four tasks of ada and compares the ids in order.
TEST_F(StandinRestTest, FiltersOrderAndPagingFollowPostgrestSyntax) {
    // Ids and creation times rise together from t1 to t4, so either can be read as the age of a
    // task. The descriptions hold commas, brackets, quotes and a line break, the characters that
    // could break the filter parser.
    auto t1 = task("00000000-0000-4000-8000-000000000001", "running", "2026-01-01T10:00:00Z", "plain", "s-1");
    auto t2 = task("00000000-0000-4000-8000-000000000002", "waiting", "2026-01-02T10:00:00.5Z", "a,b)c");
    auto t3 = task("00000000-0000-4000-8000-000000000003", "completed", "2026-01-03T10:00:00Z", "x&y=z,\n)w", "s-3");
    auto t4 = task("00000000-0000-4000-8000-000000000004", "error", "2026-01-04T10:00:00Z", "q \"quoted\"");
    // This row of bob's would match several of the queries, such as status=eq.running, and would
    // show up there if ownership were not applied before the filters.
    backend.insertRow("agent_tasks", object{{"user_id", bob.id},
                                            {"workspace_id", kWorkspace},
                                            {"tab_id", "tab"},
                                            {"description", "plain"},
                                            {"status", "running"}});
    using V = std::vector<std::string>;
    // In a list, double quotes keep a comma or bracket inside one value: decoded, the first quoted
    // case reads "a,b)c",plain and holds two values, not three. A quote inside such a value is
    // escaped with a backslash.
    struct Case {
        std::string query;
        V expected;
    };
    // Times are compared as instants: 11:00 at +01:00 is 10:00 UTC, exactly t3, so gt leaves only
    // t4. Nulls sort first in descending order by default, so session_id.desc gives t2 and t4
    // before s-3 and s-1, while ascending order needs nullsfirst for that.
    Case cases[] = {
        {"status=eq.running", {t1}},
        {"status=neq.running&order=created_at.asc", {t2, t3, t4}},
        {"status=in.(running,waiting)&order=created_at.desc", {t2, t1}},
        {"status=not.in.(running,waiting)&order=created_at.asc", {t3, t4}},
        {"description=in.(%22a%2Cb)c%22,plain)&order=created_at.asc", {t1, t2}},
        {"description=in.(%22q%20%5C%22quoted%5C%22%22)", {t4}},
        {"description=eq." + encodeQueryValue("x&y=z,\n)w"), {t3}},
        {"description=eq." + encodeQueryValue("a,b)c"), {t2}},
        {"session_id=is.null&order=created_at.asc", {t2, t4}},
        {"session_id=not.is.null&order=created_at.asc", {t1, t3}},
        {"session_id=neq.s-1", {t3}},  // a null never compares
        {"created_at=lt.2026-01-02T10:00:00.5Z&order=created_at.asc", {t1}},
        {"created_at=lte.2026-01-02T10:00:00.500Z&order=created_at.asc", {t1, t2}},
        {"created_at=gt." + encodeQueryValue("2026-01-03T11:00:00+01:00"), {t4}},
        {"created_at=gte.2026-01-03T10:00:00Z&status=eq.error", {t4}},
        {"id=eq." + upper(t3), {t3}},
        {"workspace_id=eq." + uuidUpper(*parseUuid(kWorkspace)) + "&order=created_at.desc&limit=2", {t4, t3}},
        {"order=created_at.desc&limit=2&offset=1", {t3, t2}},
        {"order=session_id.asc.nullsfirst,created_at.desc", {t4, t2, t1, t3}},
        {"order=session_id.desc,created_at.asc", {t2, t4, t3, t1}},
        {"order=status.asc&limit=0", {}},
    };
    for (auto& c : cases) {
        auto reply = call("GET", "/rest/v1/agent_tasks?" + c.query, ada.accessToken);
        // Stops at the first bad status, since an error reply is not an array of rows and could
        // not be turned into ids.
        ASSERT_EQ(reply.status, 200) << c.query << " " << reply.body;
        EXPECT_EQ(ids(reply), c.expected) << c.query;
    }

    // The form state:status renames the column in the answer. Comparing the serialized text also
    // pins the order of the fields and the absence of others.
    auto picked = call("GET", "/rest/v1/agent_tasks?select=id,state:status&id=eq." + t1, ada.accessToken);
    EXPECT_EQ(boost::json::serialize(picked.json()), R"([{"id":")" + t1 + R"(","state":"running"}])");
    // The header gives the range of rows sent and the full count: one row at position 0 out of
    // four. The count ignores the limit but not ownership, or bob's task would make it five.
    auto counted = call("GET", "/rest/v1/agent_tasks?limit=1", ada.accessToken, {}, {{"Prefer", "count=exact"}});
    EXPECT_EQ(counted.header("content-range"), "0-0/4");
}

// Goes through zero, one and two matching rows. Only the middle case may answer with a bare
// object.
TEST_F(StandinRestTest, AskingForOneObjectAnswers406UnlessExactlyOneRowMatches) {
    auto filter = "/rest/v1/profiles?select=*&id=eq." + upper(ada.id);
    // Signing in does not create a profile, so this first query matches nothing.
    auto none = call("GET", filter, ada.accessToken, {}, kSingleObject);
    EXPECT_EQ(none.status, 406);
    EXPECT_EQ(none.json().at("code"), "PGRST116");
    EXPECT_EQ(none.json().at("details"), "The result contains 0 rows");

    // No id is sent, and the check below expects the user's own id, because a profile is keyed by
    // its owner.
    auto created = callJson("POST", "/rest/v1/profiles?select=*", ada.accessToken,
                            object{{"email", "ada@example.com"}, {"display_name", "Ada"}},
                            {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.json().at("id"), ada.id.c_str());
    EXPECT_EQ(created.json().at("voice_language"), "en");
    EXPECT_EQ(created.json().at("onboarded"), false);
    EXPECT_TRUE(created.json().at("agent_permissions").is_object());
    auto one = call("GET", filter, ada.accessToken, {}, kSingleObject);
    ASSERT_EQ(one.status, 200);
    EXPECT_TRUE(one.json().is_object());
    EXPECT_EQ(one.header("content-type"), "application/vnd.pgrst.object+json; charset=utf-8");

    // A write whose single-object answer fails is undone.
    task("00000000-0000-4000-8000-000000000001", "running", "2026-01-01T10:00:00Z", "one");
    task("00000000-0000-4000-8000-000000000002", "running", "2026-01-01T11:00:00Z", "two");
    // Both tasks match, so the update touches two rows and cannot be answered as one object. The
    // header for that is taken from kSingleObject and joined with the one asking for the rows
    // back.
    auto both = callJson("PATCH", "/rest/v1/agent_tasks?status=eq.running", ada.accessToken,
                         object{{"status", "completed"}}, {{"Prefer", "return=representation"}, kSingleObject[0]});
    EXPECT_EQ(both.status, 406);
    EXPECT_EQ(both.json().at("details"), "The result contains 2 rows");
    // Reads the table itself: a status of completed here would mean that the change was kept
    // despite the 406.
    for (auto& row : backend.rows("agent_tasks")) EXPECT_EQ(row.at("status"), "running");
}

TEST_F(StandinRestTest, MergeDuplicatesUpsertsOnThePrimaryKeyOrTheNamedColumn) {
    // Posts with merge-duplicates, so an existing row is updated instead of refused. The query
    // argument lets a case name another conflict column.
    auto upsert = [&](const Account& who, object row, std::string query = "") {
        return callJson("POST", "/rest/v1/profiles" + query, who.accessToken, row,
                        {{"Prefer", "resolution=merge-duplicates,return=representation"}});
    };
    ASSERT_EQ(upsert(ada, {{"id", upper(ada.id)}, {"email", "ada@example.com"}, {"display_name", "Ada"}}).status, 201);
    // Only the columns sent are overwritten, so the display name from the first call must survive.
    // The status is 201 even though the row already existed.
    auto second = upsert(ada, {{"id", upper(ada.id)}, {"avatar_url", "a.png"}});
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_EQ(second.json().at(0).at("display_name"), "Ada");
    EXPECT_EQ(second.json().at(0).at("avatar_url"), "a.png");
    EXPECT_EQ(backend.rows("profiles").size(), 1u);

    // The same key without the merge preference is an ordinary insert and hits the unique
    // constraint, PostgreSQL code 23505.
    auto plain = callJson("POST", "/rest/v1/profiles", ada.accessToken, object{{"id", ada.id}, {"email", "x"}});
    EXPECT_EQ(plain.status, 409);
    EXPECT_EQ(plain.json().at("code"), "23505");
    // An upsert must not become a way around ownership: bob's request collides with ada's row and
    // is refused instead of updating it.
    auto foreign = upsert(bob, {{"id", ada.id}, {"email", "bob@example.com"}});
    EXPECT_EQ(foreign.status, 403);
    // A conflict column needs a unique constraint behind it. The email column has none, which
    // PostgreSQL reports as 42P10.
    EXPECT_EQ(upsert(ada, {{"id", ada.id}}, "?on_conflict=email").json().at("code"), "42P10");
    EXPECT_EQ(backend.rows("profiles").at(0).at("email"), "ada@example.com");
}

TEST_F(StandinRestTest, MalformedRequestsGetPostgrestErrors) {
    struct Case {
        std::string method, target, body;
        int status;
        std::string code;
    };
    // PATCH and DELETE without a filter are refused, as they would touch each row the caller owns.
    // An unknown column gives 42703 when it stands in a filter, an order or a select, but PGRST204
    // when it is a key in the body. Values that do not parse differ by type: 22P02 for a UUID and
    // 22007 for a timestamp.
    Case cases[] = {
        {"PATCH", "/rest/v1/machines", R"({"hostname":"x"})", 400, "21000"},
        {"DELETE", "/rest/v1/agent_tasks", "", 400, "21000"},
        {"GET", "/rest/v1/machines?colour=eq.red", "", 400, "42703"},
        {"GET", "/rest/v1/machines?order=colour.desc", "", 400, "42703"},
        {"GET", "/rest/v1/machines?select=id,colour", "", 400, "42703"},
        {"GET", "/rest/v1/machines?hostname=like.x", "", 400, "PGRST100"},
        {"GET", "/rest/v1/machines?hostname=in.(a,b", "", 400, "PGRST100"},
        {"GET", "/rest/v1/machines?limit=-1", "", 400, "PGRST100"},
        {"GET", "/rest/v1/machines?id=eq.not-a-uuid", "", 400, "22P02"},
        {"GET", "/rest/v1/gadgets", "", 404, "PGRST205"},
        {"POST", "/rest/v1/machines", R"({"hostname":"x","colour":"red"})", 400, "PGRST204"},
        {"POST", "/rest/v1/machines", R"({"local_ip":"10.0.0.1"})", 400, "23502"},
        {"POST", "/rest/v1/machines", R"({"hostname":"x","last_seen_at":"yesterday"})", 400, "22007"},
        {"POST", "/rest/v1/machines", R"({"hostname":)", 400, "PGRST102"},
    };
    // Requests are sent with a valid user token, so a refusal comes from the request's form and
    // not from missing rights.
    for (auto& c : cases) {
        auto reply = call(c.method, c.target, ada.accessToken, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << reply.body;
        EXPECT_EQ(std::string(reply.json().at("code").as_string()), c.code) << c.target;
        EXPECT_TRUE(reply.json().as_object().contains("message"));
    }
    // Some of the refused inserts had a valid hostname, so an empty table shows that no part of a
    // bad request was stored.
    EXPECT_TRUE(backend.rows("machines").empty());
}

}  // namespace
}  // namespace bexil::testing
