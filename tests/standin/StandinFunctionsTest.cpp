/*
 * Exercises StandinBackend over HTTP through its /rest/v1/rpc and /functions/v1 routes, checking
 * the status, the JSON body and the rows left in its tables. The fixture signs in two accounts and
 * registers one machine for ada, so bob can play the outsider in the ownership checks. Pairing
 * tests follow one path: an RPC creates the row, the owner polls for it by token, and
 * claim-machine consumes it. Within a test the order of calls matters, because a claim, a key
 * upload or an account deletion changes what the next request sees. Expiry is tested apart from
 * the fixture, on a backend driven by a clock the test moves by hand.
 */
#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"
#include "standin/StandinTestSupport.hpp"
#include "support/ManualClock.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bexil::testing {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Gives each test two signed-in accounts and a machine that belongs to ada. Ownership checks rely
// on bob having no machine and no pairing of his own.
class StandinFunctionsTest : public StandinFixture {
protected:
    // The base setup runs first, since the accounts and the machine row are made through the
    // helpers it provides.
    void SetUp() override {
        StandinFixture::SetUp();
        ada = account("ada@example.com");
        bob = account("bob@example.com");
        // The new id is known only from the reply, so the insert has to ask for the row back with
        // kRepresentation. A plain insert answers with an empty body.
        auto reply =
            callJson("POST", "/rest/v1/machines", ada.accessToken, object{{"hostname", "ada-mac"}}, kRepresentation);
        // Rows carry lower-case ids, so sending this upper-case form in later requests also checks
        // that ids are matched as UUIDs and not as text.
        machineId = uuidUpper(*parseUuid(reply.json().at(0).at("id").as_string()));
    }

    HttpReply rpc(std::string_view name, const Account& who, const object& params) {
        return callJson("POST", "/rest/v1/rpc/" + std::string(name), who.accessToken, params);
    }
    // Takes a bare bearer string where rpc takes an Account, so that a test can also pass the
    // anonymous key and check the 401 answer.
    HttpReply function(std::string_view name, std::string_view bearer, const object& body) {
        return callJson("POST", "/functions/v1/" + std::string(name), bearer, body);
    }
    // ASSERT_EQ needs a function returning void, so a bad status here is recorded with its body
    // and the helper still goes on to read the object.
    object createPairing() {
        auto reply = rpc("create_machine_pairing", ada, {{"p_machine_id", machineId}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().as_object();
    }

    Account ada, bob;
    std::string machineId;  // upper-case, as the daemon sends it
};

// Keeps the two secrets from the creating reply, then tries to get them back by reading the table
// as the pairing's owner. Even the owner must fail, except when asking about a token already known
// in full.
TEST_F(StandinFunctionsTest, APendingPairingsTokenAndCodeComeBackOnlyFromTheCallThatMadeIt) {
    auto pairing = createPairing();
    auto token = std::string(pairing.at("pairing_token").as_string());
    auto code = std::string(pairing.at("connection_code").as_string());
    const std::string table = "/rest/v1/machine_pairings";
    // The owner's token reads the row, never its secrets.
    for (const auto* query : {"", "?select=*", "?select=id,machine_id,expires_at"}) {
        SCOPED_TRACE(query);
        auto rows = call("GET", table + query, ada.accessToken);
        ASSERT_EQ(rows.status, 200) << rows.body;
        // Stops the test on an empty answer, which would otherwise make the missing-field checks
        // meaningless and the index below invalid.
        ASSERT_EQ(rows.json().as_array().size(), 1u);
        auto row = rows.json().as_array()[0].as_object();
        EXPECT_FALSE(row.contains("pairing_token"));
        EXPECT_FALSE(row.contains("connection_code"));
        // Looking through the raw body as well catches a secret that is returned under some other
        // field name.
        EXPECT_EQ(rows.body.find(token), std::string::npos);
        EXPECT_EQ(rows.body.find(code), std::string::npos);
    }
    // Nor by name, by order, or by comparing them a piece at a time.
    for (const auto* query :
         {"?select=pairing_token", "?select=t:connection_code", "?order=pairing_token", "?pairing_token=gt.0",
          "?connection_code=neq.x", "?pairing_token=in.(a,b)", "?pairing_token=not.eq.x"}) {
        SCOPED_TRACE(query);
        // A filter or sort on a secret leaks it without showing it. For example, repeating gt with
        // different bounds would narrow the token down by whether the row comes back, so these
        // queries are refused outright instead of answering with an empty list.
        auto refused = call("GET", table + query, ada.accessToken);
        EXPECT_EQ(refused.status, 403) << refused.body;
        // The error text must not quote the stored token either.
        EXPECT_EQ(refused.body.find(token), std::string::npos);
    }
    // What the claim poll asks still answers: whether the pairing is there.
    auto poll = table + "?select=id&machine_id=eq." + machineId + "&pairing_token=eq." + token;
    // Equality on the whole token is allowed because the caller must already hold it. One row
    // means the pairing is still waiting.
    EXPECT_EQ(call("GET", poll, ada.accessToken).json().as_array().size(), 1u);
}

// Walks one pairing from creation to claim by token, then a second one by code. The refused
// attempts come before the successful claim on purpose: they also show that a refusal does not use
// the pairing up.
TEST_F(StandinFunctionsTest, APairingIsClaimedOnceByLinkOrByCodeAndThenDisappears) {
    auto pairing = createPairing();
    auto token = std::string(pairing.at("pairing_token").as_string());
    auto code = std::string(pairing.at("connection_code").as_string());
    EXPECT_EQ(code.size(), 12u);
    EXPECT_TRUE(
        std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isupper(c) || std::isdigit(c); }));
    // The token is pasted unencoded into the poll's query string below, which works because it
    // holds only letters and digits.
    EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c); }));
    auto expires = parseBackendDate(pairing.at("expires_at").as_string());
    ASSERT_TRUE(expires);
    // A lower bound with slack for slow runs. The expiry test sets the upper one, since a pairing
    // is refused there after 301 seconds.
    EXPECT_GT(*expires, std::chrono::system_clock::now() + std::chrono::seconds(200));

    // This same query is sent before and after the claim. It goes from one row to none, and that
    // change is how the poller learns that the machine was claimed.
    auto poll = "/rest/v1/machine_pairings?select=id&machine_id=eq." + machineId + "&pairing_token=eq." + token;
    EXPECT_EQ(call("GET", poll, ada.accessToken).json().as_array().size(), 1u);

    auto byLink = object{{"machine_id", machineId}, {"pairing_token", token}};
    EXPECT_EQ(function("claim-machine", bob.accessToken, byLink).status, 403);  // another account's Mac
    // The anonymous key names no user, so it gets 401, while bob is a known user without rights to
    // this machine and gets 403.
    EXPECT_EQ(function("claim-machine", backend.anonKey(), byLink).status, 401);
    auto claimed = function("claim-machine", ada.accessToken, byLink);
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    EXPECT_EQ(claimed.json().at("success"), true);
    // Both sides are brought to upper case before comparing, so the letter case of the id in the
    // reply does not matter.
    EXPECT_EQ(uuidUpper(*parseUuid(claimed.json().at("machine").at("id").as_string())), machineId);
    EXPECT_EQ(claimed.json().at("machine").at("hostname"), "ada-mac");
    EXPECT_TRUE(call("GET", poll, ada.accessToken).json().as_array().empty());

    // The row is gone after the first claim, so repeating the same request finds nothing and gets
    // 404. Failures keep the reply's shape, with success set to false and error as text.
    auto again = function("claim-machine", ada.accessToken, byLink);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.json().at("success"), false);
    EXPECT_TRUE(again.json().at("error").is_string());

    // The first pairing is used up, so claiming by code needs a new one. No machine_id is sent
    // here: the code alone has to find the row.
    auto second = createPairing();
    auto byCode = function("claim-machine", ada.accessToken, {{"connection_code", second.at("connection_code")}});
    EXPECT_EQ(byCode.status, 200);
    // This code has the right length and alphabet but matches no pairing, hence 404. The next
    // request carries neither a code nor a token and is malformed, hence 400.
    EXPECT_EQ(function("claim-machine", ada.accessToken, {{"connection_code", "ZZZZZZZZZZZZ"}}).status, 404);
    EXPECT_EQ(function("claim-machine", ada.accessToken, {}).status, 400);

    // Only the machine's owner can pair it.
    auto foreign = rpc("create_machine_pairing", bob, {{"p_machine_id", machineId}});
    // An ownership failure inside this RPC comes back as 400 with P0001, the PostgreSQL code for
    // an exception raised in a function, unlike the 403 that claim-machine gives.
    EXPECT_EQ(foreign.status, 400);
    EXPECT_EQ(foreign.json().at("code"), "P0001");
    EXPECT_EQ(
        callJson("POST", "/rest/v1/rpc/create_machine_pairing", backend.anonKey(), object{{"p_machine_id", machineId}})
            .status,
        401);
}

// Runs the same claim with the code spelled in four ways, so the lookup has to ignore case, dashes
// and spaces before it compares.
TEST_F(StandinFunctionsTest, TheConnectionCodeIsClaimedAsTheUserReadsIt) {
    // The daemon prints the code in groups of four joined by dashes.
    auto grouped = [](const std::string& code, const std::string& joint) {
        // Splits a twelve-character code into three groups of four: ABCD1234EFGH with a dash
        // becomes ABCD-1234-EFGH.
        return code.substr(0, 4) + joint + code.substr(4, 4) + joint + code.substr(8);
    };
    auto lower = [](std::string text) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char may hold.
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Pairs a label for the failure trace with a function that respells a code. The lambdas
    // capture grouped and lower by reference, so the list must not outlive this test body.
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> forms = {
        {"as printed", [&](const std::string& c) { return grouped(c, "-"); }},
        {"in lower case", [&](const std::string& c) { return lower(grouped(c, "-")); }},
        {"with spaces", [&](const std::string& c) { return " " + grouped(c, " ") + " "; }},
        {"run together", [](const std::string& c) { return c; }},
    };
    for (const auto& [name, typed] : forms) {
        SCOPED_TRACE(name);
        // A successful claim consumes its pairing, so each spelling needs a fresh one.
        auto code = std::string(createPairing().at("connection_code").as_string());
        auto claimed = function("claim-machine", ada.accessToken, {{"connection_code", typed(code)}});
        EXPECT_EQ(claimed.status, 200) << typed(code) << ": " << claimed.body;
    }
    // Dashes alone are no code.
    EXPECT_EQ(function("claim-machine", ada.accessToken, {{"connection_code", "---"}}).status, 400);
}

// Uses plain TEST and its own backend because the fixture offers no way here to pass a clock. Time
// then moves only when the test says so, and the expiry is reached without waiting.
TEST(StandinPairingExpiry, AnExpiredPairingIsRefusedAndStaysVisible) {
    // Declared before the backend, which is given a pointer to it. Locals are destroyed in reverse
    // order, so the clock outlives its user.
    ManualClock clock;
    StandinBackend backend(StandinBackend::Options{"standin-anon-key", std::nullopt, &clock});
    backend.start();
    backend.createUser("ada@example.com", "secret-pass");
    auto ada = backend.signIn("ada@example.com", "secret-pass");
    // This row goes straight into the table with no token to take an owner from, so user_id has to
    // be given. Without the right owner the pairing RPC would refuse ada.
    backend.insertRow(
        "machines", object{{"id", "11111111-2222-4333-8444-555555555555"}, {"user_id", ada.userId}, {"hostname", "m"}});
    LoopbackHttpClient client(backend.port());
    LoopbackHttpClient::Headers headers{{"apikey", backend.anonKey()}, {"Authorization", "Bearer " + ada.accessToken}};
    auto pairing = client
                       .send("POST", "/rest/v1/rpc/create_machine_pairing", headers,
                             R"({"p_machine_id":"11111111-2222-4333-8444-555555555555"})")
                       .json();
    clock.advance(std::chrono::seconds(301));
    auto late = client.send("POST", "/functions/v1/claim-machine", headers,
                            boost::json::serialize(object{{"connection_code", pairing.at("connection_code")}}));
    // An expired code answers 410, apart from the 404 for a code that is unknown or already
    // claimed. The row stays in the table because the poll takes a missing row to mean a finished
    // claim.
    EXPECT_EQ(late.status, 410);
    EXPECT_EQ(late.json().at("error"), "Pairing code has expired");
    // An expired pairing must not read as claimed on the Mac.
    EXPECT_EQ(backend.rows("machine_pairings").size(), 1u);
}

// Uploads a key in upper-case hex and expects lower-case hex back, then replaces it, and finally
// checks the refusals. The reads after the upload cover both the REST route and the backend's own
// accessors.
TEST_F(StandinFunctionsTest, APublishedMachineKeyReadsBackInHexTextForm) {
    const std::string der = "3059301306072a8648ce3d020106082a8648ce3d03010703420004";
    std::string upperHex = "\\x" + der;
    // Starts two characters in, so that the x of the prefix stays lower-case and only the digits
    // change.
    std::transform(upperHex.begin() + 2, upperHex.end(), upperHex.begin() + 2,
                   [](unsigned char c) { return char(std::toupper(c)); });
    auto reply = rpc("register_machine_public_key", ada, {{"p_machine_id", machineId}, {"p_public_key", upperHex}});
    EXPECT_EQ(reply.status, 204) << reply.body;
    EXPECT_TRUE(reply.body.empty());

    auto read = call("GET", "/rest/v1/machine_tokens?select=public_key&machine_id=eq." + machineId, ada.accessToken);
    ASSERT_EQ(read.status, 200);
    // JSON escapes the backslash, so the serialized text holds two of them where the stored value
    // has one.
    EXPECT_EQ(boost::json::serialize(read.json()), R"([{"public_key":"\\x)" + der + R"("}])");
    EXPECT_EQ(backend.publishedMachineKey(machineId), "\\x" + der);
    auto bytes = backend.publishedMachineKeyDer(machineId);
    ASSERT_TRUE(bytes);
    // Two hex digits make one byte, so the 54 digits above must decode to 27 bytes.
    EXPECT_EQ(bytes->size(), der.size() / 2);
    EXPECT_EQ(bytes->front(), 0x30);

    // Publishing again replaces the key; the machine keeps one row.
    ASSERT_EQ(
        rpc("register_machine_public_key", ada, {{"p_machine_id", machineId}, {"p_public_key", "\\x00ff"}}).status,
        204);
    EXPECT_EQ(backend.rows("machine_tokens").size(), 1u);
    EXPECT_EQ(backend.publishedMachineKey(machineId), "\\x00ff");
    EXPECT_TRUE(call("GET", "/rest/v1/machine_tokens", bob.accessToken).json().as_array().empty());

    EXPECT_EQ(rpc("register_machine_public_key", bob, {{"p_machine_id", machineId}, {"p_public_key", "\\x00"}}).status,
              400);
    // ZZ is not hexadecimal, so ada's own upload is refused with the same 400 that bob gets for a
    // machine he does not own.
    EXPECT_EQ(rpc("register_machine_public_key", ada, {{"p_machine_id", machineId}, {"p_public_key", "\\xZZ"}}).status,
              400);
    // RPC functions are looked up by name and argument names together. With machine_id in place of
    // p_machine_id no function matches, which gives 404 instead of a complaint about a missing
    // value.
    auto wrongParams = rpc("register_machine_public_key", ada, {{"machine_id", machineId}});
    EXPECT_EQ(wrongParams.status, 404);
    EXPECT_EQ(wrongParams.json().at("code"), "PGRST202");
    EXPECT_EQ(rpc("drop_everything", ada, {}).status, 404);
}

// Ada has two unread pushes in w1, one in w2 and one with no workspace, and bob has one in w2.
// Only the w1 pair may show up in her result once w2 is marked read.
TEST_F(StandinFunctionsTest, UnreadCountsCountTheCallersUnreadPushesPerWorkspace) {
    const std::string w1 = "AAAAAAAA-0000-4000-8000-000000000001", w2 = "AAAAAAAA-0000-4000-8000-000000000002";
    for (auto& workspace : {w1, w1, w2})
        ASSERT_EQ(callJson("POST", "/rest/v1/push_notifications", ada.accessToken,
                           object{{"title", "Bexil - app"}, {"body", "done"}, {"workspace_id", workspace}})
                      .status,
                  201);
    ASSERT_EQ(callJson("POST", "/rest/v1/push_notifications", ada.accessToken,
                       object{{"title", "Mac needs attention"}, {"body", "dialog"}})
                  .status,
              201);
    ASSERT_EQ(callJson("POST", "/rest/v1/push_notifications", bob.accessToken,
                       object{{"title", "t"}, {"body", "b"}, {"workspace_id", w2}})
                  .status,
              201);

    // Both filters must hold for a row to change. Bob's push in w2 fits them too but is not ada's,
    // so it must stay unread, as his own count later confirms.
    auto read = callJson("PATCH", "/rest/v1/push_notifications?workspace_id=eq." + w2 + "&read_at=is.null",
                         ada.accessToken, object{{"read_at", "2026-01-05T09:30:00.000"}});
    EXPECT_EQ(read.status, 204);
    auto counts = rpc("get_unread_counts", ada, {});
    ASSERT_EQ(counts.status, 200) << counts.body;
    // A workspace with nothing unread is left out and not listed with zero, and the push without a
    // workspace gets no entry. The id comes back in lower case although it was sent in upper case.
    EXPECT_EQ(boost::json::serialize(counts.json()),
              R"([{"workspace_id":"aaaaaaaa-0000-4000-8000-000000000001","unread_count":2}])");
    // Sent without any body, which the RPC must accept in the same way as an empty object.
    auto bobCounts = call("POST", "/rest/v1/rpc/get_unread_counts", bob.accessToken);
    EXPECT_EQ(bobCounts.json().as_array().size(), 1u);
    EXPECT_TRUE(call("POST", "/rest/v1/rpc/get_unread_counts", backend.anonKey(), "{}").json().as_array().empty());
}

// Both users get a profile first, so the check can tell a deletion limited to ada from one that
// empties the table.
TEST_F(StandinFunctionsTest, DeleteAccountRemovesTheUserTheirRowsAndTheirSessions) {
    callJson("POST", "/rest/v1/profiles", ada.accessToken, object{{"email", "ada@example.com"}});
    callJson("POST", "/rest/v1/profiles", bob.accessToken, object{{"email", "bob@example.com"}});
    auto gone = call("POST", "/functions/v1/delete-account", ada.accessToken, "{}");
    EXPECT_EQ(gone.status, 200);
    EXPECT_TRUE(backend.rows("machines").empty());
    ASSERT_EQ(backend.rows("profiles").size(), 1u);
    EXPECT_EQ(backend.rows("profiles").at(0).at("id"), bob.id.c_str());
    // Her access token was issued before the deletion and must stop resolving to a user at once.
    EXPECT_EQ(backend.userIdForToken(ada.accessToken), std::nullopt);
    EXPECT_THROW(backend.signIn("ada@example.com", "secret-pass"), std::invalid_argument);
    EXPECT_EQ(call("POST", "/functions/v1/delete-account", backend.anonKey(), "{}").status, 401);
}

// Runs a table of requests through both functions. The order of outcomes is the same for each: a
// complete request for oneself passes, one aimed at bob gives 403, and one lacking a required
// field gives 400.
TEST_F(StandinFunctionsTest, EmailsGoOnlyToTheCallerAndLiveActivitiesOnlyForThem) {
    struct Case {
        std::string name, bearer;
        object body;
        int status;
    };
    object state{{"status", "running"},
                 {"currentTool", "Working"},
                 {"currentToolIcon", "wrench"},
                 {"startedAt", 1767605400.5},
                 {"contextPercent", 0.0}};
    Case cases[] = {
        {"send-email",
         ada.accessToken,
         {{"email_type", "welcome"}, {"email", "ADA@example.com"}, {"display_name", ""}},
         200},
        {"send-email",
         ada.accessToken,
         {{"email_type", "welcome"}, {"email", "bob@example.com"}, {"display_name", ""}},
         403},
        {"send-email", ada.accessToken, {{"email", "ada@example.com"}}, 400},
        {"send-email", backend.anonKey(), {{"email_type", "welcome"}, {"email", "ada@example.com"}}, 401},
        {"update-live-activity",
         ada.accessToken,
         {{"user_id", uuidUpper(*parseUuid(ada.id))},
          {"workspace_id", machineId},
          {"content_state", state},
          {"event", "end"},
          {"alert", object{{"title", "Bexil"}, {"body", "Agent task completed"}}},
          {"dismissal_date", 1767605460}},
         200},
        {"update-live-activity",
         ada.accessToken,
         {{"user_id", bob.id}, {"workspace_id", machineId}, {"content_state", state}, {"event", "update"}},
         403},
        {"update-live-activity",
         ada.accessToken,
         {{"user_id", ada.id}, {"workspace_id", machineId}, {"event", "update"}},
         400},
        {"no-such-function", ada.accessToken, {}, 404},
    };
    for (auto& c : cases) {
        auto reply = function(c.name, c.bearer, c.body);
        EXPECT_EQ(reply.status, c.status) << c.name << " " << boost::json::serialize(c.body) << " " << reply.body;
        // Refusals have to be JSON objects too, including the 404 for an unknown function name.
        EXPECT_TRUE(reply.json().is_object());
    }
}

// The proxy has a single endpoint, and the action field in the body picks the operation. The test
// builds one session of three messages, reads it in pages, then checks that bob can neither see
// nor delete it.
TEST_F(StandinFunctionsTest, TheContextProxyKeepsEachUsersSessionsAndPagesTheirMessages) {
    auto proxy = [&](const Account& who, const object& body) {
        return function("ultracontext-proxy", who.accessToken, body);
    };
    auto created = proxy(ada, {{"action", "create"}, {"project_path", "/Users/ada/app"}, {"engine_type", "claude"}});
    ASSERT_EQ(created.status, 200) << created.body;
    auto id = std::string(created.json().at("id").as_string());
    for (auto text : {"one", "two", "three"})
        ASSERT_EQ(proxy(ada, {{"action", "message"}, {"id", id}, {"role", "user"}, {"content", text}}).status, 200);

    auto contents = [](const HttpReply& reply) {
        std::vector<std::string> out;
        // Holds the parsed document in a local, so that the array stays alive while the loop walks
        // through it.
        auto session = reply.json();
        for (auto& m : session.at("messages").as_array()) out.emplace_back(m.at("content").as_string());
        return out;
    };
    // With a limit and no offset the page is taken from the end: of one, two, three it returns
    // two, three, still oldest first. The total counts the whole session, not the page.
    auto newest = proxy(ada, {{"action", "get"}, {"id", id}, {"limit", 2}});
    EXPECT_EQ(contents(newest), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(newest.json().at("total"), 3);
    // An explicit offset counts from the oldest message, so offset 0 with limit 1 gives the first
    // message and not the latest.
    EXPECT_EQ(contents(proxy(ada, {{"action", "get"}, {"id", id}, {"offset", 0}, {"limit", 1}})),
              std::vector<std::string>{"one"});
    EXPECT_EQ(contents(proxy(ada, {{"action", "get"}, {"id", id}})).size(), 3u);

    auto list = proxy(ada, {{"action", "list"}}).json().as_object();
    ASSERT_EQ(list.size(), 1u);  // "data" alone, or the phone cannot read it
    ASSERT_EQ(list.at("data").as_array().size(), 1u);
    EXPECT_EQ(list.at("data").at(0).at("project_path"), "/Users/ada/app");
    EXPECT_TRUE(proxy(bob, {{"action", "list"}}).json().at("data").as_array().empty());
    // A session of another user answers like one that does not exist, so the reply does not reveal
    // that the id is in use.
    EXPECT_EQ(proxy(bob, {{"action", "get"}, {"id", id}}).status, 404);
    EXPECT_EQ(proxy(ada, {{"action", "message"}, {"id", id}, {"role", "system"}, {"content", "x"}}).status, 400);
    EXPECT_EQ(proxy(ada, {{"action", "shred"}}).status, 400);

    // Deleting a foreign id is not an error but counts zero. Ada's own delete right after it must
    // still find the session, which proves that bob's request left it alone.
    EXPECT_EQ(proxy(bob, {{"action", "delete"}, {"ids", array{value(id)}}}).json().at("deleted"), 0);
    EXPECT_EQ(proxy(ada, {{"action", "delete"}, {"ids", array{value(id)}}}).json().at("deleted"), 1);
    EXPECT_TRUE(proxy(ada, {{"action", "list"}}).json().at("data").as_array().empty());
}

}  // namespace
}  // namespace bexil::testing
