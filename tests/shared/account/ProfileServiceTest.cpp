/*
 * Runs the profile service's coroutines to completion and then compares what it publishes with the
 * requests the fixture's backend recorded. Tests that need an account sign in first and then
 * fetch, because an update without a fetched profile sends nothing. Faults injected by path prefix
 * make chosen requests fail, and the retry test moves the fixture's clock by hand instead of
 * waiting.
 */
#include "shared/account/ProfileService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shared/account/AccountFixture.hpp"
#include "shared/util/DomainError.hpp"

namespace bexil {
namespace {

using testing::AccountFixture;
using testing::runUntil;

class ProfileServiceTest : public AccountFixture {
protected:
    void SetUp() override {
        // The service is built from the dereferenced client and http pointers, so the base set-up
        // has to come first.
        AccountFixture::SetUp();
        profiles = std::make_unique<ProfileService>(io.get_executor(), *client, *http, clock);
    }
    // As a member of the derived class it is destroyed before the fixture members it was built
    // from.
    std::unique_ptr<ProfileService> profiles;
};

TEST_F(ProfileServiceTest, AMissingRowIsCreatedFromTheAuthUser) {
    auto session = signedIn();
    // The avatar is a number on purpose: a value that is not text has to end up as an empty
    // avatar_url in the upsert below.
    run(client->updateUser(boost::json::object{{"full_name", "Ada Lovelace"}, {"avatar_url", 42}}));
    run(profiles->fetchProfile());
    ASSERT_TRUE(profiles->profile());
    EXPECT_FALSE(profiles->isLoading());
    EXPECT_EQ(profiles->profile()->id, session.user.id);
    EXPECT_EQ(profiles->profile()->email, "ada@example.com");
    EXPECT_EQ(profiles->profile()->displayName, "Ada Lovelace");

    // Requests are listed in the order they came: index 0 is the read that finds no row, index 1
    // the write that creates it.
    auto read = requestsTo("/rest/v1/profiles")[0];
    EXPECT_EQ(read.method, "GET");
    EXPECT_EQ(read.query, "select=*&id=eq." + uuidUpper(session.user.id));
    // This media type asks for a single object instead of an array of rows.
    EXPECT_EQ(read.headers["accept"], "application/vnd.pgrst.object+json");
    auto upsert = requestsTo("/rest/v1/profiles")[1];
    EXPECT_EQ(upsert.method, "POST");
    // merge-duplicates turns the POST into an upsert, and return=representation has the stored row
    // sent back.
    EXPECT_EQ(upsert.headers["prefer"], "resolution=merge-duplicates,return=representation");
    // Both sides are compared as parsed JSON, so the order of the keys does not matter, but an
    // extra or missing key fails.
    EXPECT_EQ(json::parse(upsert.body), (boost::json::object{{"id", uuidUpper(session.user.id)},
                                                             {"email", "ada@example.com"},
                                                             {"display_name", "Ada Lovelace"},
                                                             {"avatar_url", ""}}));

    // A second fetch reads the row and writes nothing.
    backend.clearRequests();
    run(profiles->fetchProfile());
    // One request is the read alone; another upsert would make it two.
    EXPECT_EQ(requestsTo("/rest/v1/profiles").size(), 1u);
}

TEST_F(ProfileServiceTest, AFailedReadOfAnExistingRowOverwritesNothing) {
    signedIn();
    run(profiles->fetchProfile());
    run(profiles->updateDisplayName("Chosen"));
    // With remaining at 1 the fault hits the next matching request and is then used up.
    backend.injectFault({.pathPrefix = "/rest/v1/profiles", .status = 500, .remaining = 1});
    backend.clearRequests();
    run(profiles->fetchProfile());
    // A failed read must not pass for a missing row. If it did, a POST would follow and replace
    // "Chosen" with the name from the auth user.
    EXPECT_EQ(requestsTo("/rest/v1/profiles").size(), 1u);
    EXPECT_EQ(backend.rows("profiles")[0].as_object().at("display_name"), "Chosen");
    EXPECT_EQ(profiles->profile()->displayName, "Chosen");
    EXPECT_FALSE(profiles->isLoading());
}

TEST_F(ProfileServiceTest, UpdatesChangeThePublishedProfileOnlyWhenAccepted) {
    run(profiles->updateVoiceLanguage("de"));  // no profile: nothing sent
    EXPECT_TRUE(requestsTo("/rest/v1/profiles").empty());

    auto session = signedIn();
    run(profiles->fetchProfile());
    run(profiles->updateVoiceLanguage("de"));
    run(profiles->updateAgentPermissions({{"claude", "safe"}}));
    run(profiles->markOnboarded());
    EXPECT_EQ(profiles->profile()->voiceLanguage, "de");
    EXPECT_EQ(profiles->profile()->agentPermissions.at("claude"), "safe");
    EXPECT_TRUE(profiles->profile()->onboarded);
    // The last request belongs to markOnboarded, whose body names its own column and nothing from
    // the two updates before it.
    auto patch = requestsTo("/rest/v1/profiles").back();
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.query, "id=eq." + uuidUpper(session.user.id));
    EXPECT_EQ(json::parse(patch.body), (boost::json::object{{"onboarded", true}}));
    auto row = backend.rows("profiles")[0].as_object();
    EXPECT_EQ(row.at("voice_language"), "de");

    backend.injectFault({.pathPrefix = "/rest/v1/profiles", .status = 400, .remaining = 1});
    run(profiles->updateDisplayName("Refused"));
    // Compared as an optional, so a display name that is not set passes as well.
    EXPECT_NE(profiles->profile()->displayName, std::optional<std::string>("Refused"));
}

TEST_F(ProfileServiceTest, SendEmailRetriesOnceThreeSecondsLater) {
    signedIn();
    run(profiles->fetchProfile());
    backend.injectFault({.pathPrefix = "/functions/v1/send-email", .status = 500});
    bool done = false;
    // Spawned instead of passed to run, because the coroutine waits on a clock that this test
    // itself has to move.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await profiles->sendEmail("welcome");
            done = true;
        },
        boost::asio::detached);
    // The backend may see the request before the service has read the
    // failure and started its wait.
    ASSERT_TRUE(
        runUntil(io, [&] { return requestsTo("/functions/v1/send-email").size() == 1 && clock.pendingTimers() == 1; }));
    // 2900 ms and then 100 ms make the full 3000 ms: still one request just before the end of the
    // wait, the second at its end.
    clock.advance(std::chrono::milliseconds(2900), &io);
    EXPECT_EQ(requestsTo("/functions/v1/send-email").size(), 1u);
    clock.advance(std::chrono::milliseconds(100), &io);
    ASSERT_TRUE(runUntil(io, [&] { return done; }));
    auto calls = requestsTo("/functions/v1/send-email");
    ASSERT_EQ(calls.size(), 2u);
    // No full name was set for this user, so display_name goes out as an empty string.
    EXPECT_EQ(json::parse(calls[1].body),
              (boost::json::object{{"email_type", "welcome"}, {"email", "ada@example.com"}, {"display_name", ""}}));
}

TEST_F(ProfileServiceTest, DeletingTheAccount) {
    // A refresh that fails throws before the function is called.
    EXPECT_THROW(run(profiles->deleteAccount()), BackendError);
    EXPECT_TRUE(requestsTo("/functions/v1/delete-account").empty());

    auto session = signedIn();
    run(profiles->fetchProfile());
    backend.injectFault({.pathPrefix = "/functions/v1/delete-account", .status = 401, .remaining = 1});
    try {
        run(profiles->deleteAccount());
        // Reached when nothing was thrown; the try block is there so that the exception's status
        // and text can be looked at.
        ADD_FAILURE();
    } catch (const DomainError& e) {
        EXPECT_TRUE(e.is("ProfileService", 401));
        EXPECT_STREQ(e.what(), "Failed to delete account: {\"message\":\"injected fault\"}");
    }
    // A refused deletion leaves the published profile in place.
    EXPECT_TRUE(profiles->profile());

    // The single fault is used up, so the same call now goes through.
    run(profiles->deleteAccount());
    EXPECT_FALSE(profiles->profile());
    auto call = requestsTo("/functions/v1/delete-account").back();
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.body, "{}");
    EXPECT_EQ(call.headers["content-type"], "application/json");
    EXPECT_EQ(call.headers["apikey"], "standin-anon-key");
    EXPECT_NE(call.headers["authorization"], "Bearer " + session.accessToken);  // the refreshed token
    // The backend no longer knows a user for the token the client has saved, which shows that the
    // account itself is gone.
    EXPECT_FALSE(backend.userIdForToken(client->savedSession()->accessToken));
}

}  // namespace
}  // namespace bexil
