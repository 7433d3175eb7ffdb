#include "shared/util/Uuid.hpp"
#include "standin/StandinTestSupport.hpp"
#include "support/standin/StandinHttp.hpp"

#include <gtest/gtest.h>

namespace bexil::testing {
namespace {

using boost::json::object;
using standin::base64Url;
using standin::sha256Hex;
using standin::sha256Raw;

class StandinAuthTest : public StandinFixture {
protected:
    // The empty third argument is the bearer token: sign-up and the grants below run before there
    // is an access token to show.
    HttpReply signUp(std::string_view email, std::string_view password) {
        return callJson("POST", "/auth/v1/signup", {}, object{{"email", email}, {"password", password}});
    }
    HttpReply passwordGrant(std::string_view email, std::string_view password) {
        return callJson("POST", "/auth/v1/token?grant_type=password", {},
                        object{{"email", email}, {"password", password}});
    }
    HttpReply refreshGrant(std::string_view refreshToken) {
        return callJson("POST", "/auth/v1/token?grant_type=refresh_token", {}, object{{"refresh_token", refreshToken}});
    }
    static std::string field(const HttpReply& reply, std::string_view key) {
        return std::string(reply.json().at(key).as_string());
    }
};

TEST_F(StandinAuthTest, SignUpAnswersWithASessionThatSignsInAndNamesTheUser) {
    auto reply = signUp("ada@example.com", "secret-pass");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto session = reply.json().as_object();
    EXPECT_EQ(session.at("token_type"), "bearer");
    EXPECT_EQ(session.at("expires_in"), 3600);
    EXPECT_TRUE(session.at("expires_at").is_int64());
    EXPECT_FALSE(session.at("refresh_token").as_string().empty());
    auto userId = std::string(session.at("user").at("id").as_string());
    ASSERT_TRUE(parseUuid(userId));
    // Writing the parsed id back in lower case and getting the same text shows that ids are sent
    // in canonical lower-case form.
    EXPECT_EQ(uuidLower(*parseUuid(userId)), userId);
    EXPECT_EQ(session.at("user").at("email"), "ada@example.com");
    EXPECT_TRUE(session.at("user").at("user_metadata").is_object());

    auto token = std::string(session.at("access_token").as_string());
    auto me = call("GET", "/auth/v1/user", token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(field(me, "id"), userId);
    EXPECT_EQ(backend.userIdForToken(token), userId);

    auto again = passwordGrant("ada@example.com", "secret-pass");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(std::string(again.json().at("user").at("id").as_string()), userId);
}

TEST_F(StandinAuthTest, RefusesBadSignUpsAndWrongPasswordsAsGoTrueDoes) {
    // This account must exist before the table is built: the requests are sent while the array is
    // initialised, from top to bottom, and the first and fourth rely on it.
    ASSERT_EQ(signUp("ada@example.com", "secret-pass").status, 200);
    struct Case {
        HttpReply reply;
        int status;
        std::string errorCode;
    };
    // A wrong password and an unknown address get the same error, so the answer does not show
    // whether an account exists.
    Case cases[] = {
        {signUp("ada@example.com", "secret-pass"), 422, "user_already_exists"},
        {signUp("bob@example.com", "short"), 422, "weak_password"},
        {signUp("not-an-address", "secret-pass"), 400, "validation_failed"},
        {passwordGrant("ada@example.com", "wrong-pass"), 400, "invalid_credentials"},
        {passwordGrant("nobody@example.com", "secret-pass"), 400, "invalid_credentials"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
        auto body = c.reply.json().as_object();
        EXPECT_EQ(std::string(body.at("error_code").as_string()), c.errorCode);
        EXPECT_EQ(body.at("code"), c.status);
        EXPECT_TRUE(body.at("msg").is_string());
    }
    // cases[3] is the wrong password; besides the common fields its body carries the OAuth names
    // error and error_description.
    auto wrong = cases[3].reply.json().as_object();
    EXPECT_EQ(wrong.at("error"), "invalid_grant");
    EXPECT_EQ(wrong.at("error_description"), "Invalid login credentials");
    EXPECT_EQ(wrong.at("msg"), "Invalid login credentials");
}

TEST_F(StandinAuthTest, SignUpAwaitingConfirmationAnswersWithTheUserOnly) {
    backend.setRequireEmailConfirmation(true);
    auto reply = signUp("ada@example.com", "secret-pass");
    ASSERT_EQ(reply.status, 200);
    auto user = reply.json().as_object();
    EXPECT_FALSE(user.contains("access_token"));
    EXPECT_EQ(user.at("email"), "ada@example.com");
    EXPECT_TRUE(user.contains("confirmation_sent_at"));
    EXPECT_FALSE(user.contains("email_confirmed_at"));

    // The right password is not enough before the address is confirmed; the same request succeeds
    // after confirmEmail.
    auto early = passwordGrant("ada@example.com", "secret-pass");
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(field(early, "error_code"), "email_not_confirmed");
    EXPECT_TRUE(backend.confirmEmail("ada@example.com"));
    EXPECT_EQ(passwordGrant("ada@example.com", "secret-pass").status, 200);
}

TEST_F(StandinAuthTest, RefreshTokensRotateAndASecondUseEndsTheSession) {
    // With a zero interval a used refresh token has no grace time, so its second use counts as
    // reuse at once.
    backend.setRefreshTokenReuseInterval(std::chrono::seconds(0));
    auto ada = account("ada@example.com");
    auto first = refreshGrant(ada.refreshToken);
    ASSERT_EQ(first.status, 200) << first.body;
    auto next = field(first, "refresh_token");
    EXPECT_NE(next, ada.refreshToken);
    EXPECT_NE(field(first, "access_token"), ada.accessToken);
    EXPECT_EQ(backend.userIdForToken(field(first, "access_token")), ada.id);

    auto reused = refreshGrant(ada.refreshToken);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(field(reused, "error_code"), "refresh_token_already_used");
    // Reuse looks like theft: the rotated token and its access token die too.
    EXPECT_EQ(refreshGrant(next).status, 400);
    // The token's lifetime has not run out; it stops naming a user because its session has ended.
    EXPECT_EQ(backend.userIdForToken(field(first, "access_token")), std::nullopt);
    EXPECT_EQ(field(refreshGrant("made-up-token"), "error_code"), "refresh_token_not_found");
}

// A client whose renewal answer was lost asks again with the same token:
// within the reuse interval it gets the session's current refresh token.
TEST_F(StandinAuthTest, AUsedRefreshTokenWithinTheReuseIntervalGetsTheCurrentTokens) {
    auto ada = account("ada@example.com");
    auto first = refreshGrant(ada.refreshToken);
    ASSERT_EQ(first.status, 200) << first.body;
    auto again = refreshGrant(ada.refreshToken);
    ASSERT_EQ(again.status, 200) << again.body;
    // The repeat gets the same refresh token as the first renewal instead of starting a second
    // chain, and both access tokens stay good.
    EXPECT_EQ(field(again, "refresh_token"), field(first, "refresh_token"));
    EXPECT_EQ(backend.userIdForToken(field(again, "access_token")), ada.id);
    EXPECT_EQ(backend.userIdForToken(field(first, "access_token")), ada.id);
    // The chain goes on from the current token.
    auto later = refreshGrant(field(again, "refresh_token"));
    ASSERT_EQ(later.status, 200) << later.body;
    EXPECT_NE(field(later, "refresh_token"), field(first, "refresh_token"));
}

TEST_F(StandinAuthTest, ExpiredAccessTokensAreRefusedEverywhere) {
    // With a lifetime of zero the access token from account has expired as soon as it is issued.
    backend.setAccessTokenLifetime(std::chrono::seconds(0));
    auto ada = account("ada@example.com");
    EXPECT_EQ(backend.userIdForToken(ada.accessToken), std::nullopt);
    auto me = call("GET", "/auth/v1/user", ada.accessToken);
    EXPECT_EQ(me.status, 403);
    EXPECT_EQ(field(me, "error_code"), "bad_jwt");
    // The same expired token is a 403 with bad_jwt from the auth endpoint but a 401 with a PGRST
    // code from the table endpoint.
    auto rows = call("GET", "/rest/v1/machines", ada.accessToken);
    EXPECT_EQ(rows.status, 401);
    EXPECT_EQ(field(rows, "code"), "PGRST303");
    EXPECT_EQ(call("POST", "/functions/v1/send-email", ada.accessToken, "{}").status, 401);
    // A refresh still works and hands out a fresh token for the new lifetime.
    backend.setAccessTokenLifetime(std::chrono::seconds(3600));
    auto refreshed = refreshGrant(ada.refreshToken);
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_EQ(backend.userIdForToken(field(refreshed, "access_token")), ada.id);
}

TEST_F(StandinAuthTest, LocalLogoutEndsOnlyThatSession) {
    auto ada = account("ada@example.com");
    auto other = backend.signIn("ada@example.com", "secret-pass");
    auto out = call("POST", "/auth/v1/logout?scope=local", ada.accessToken);
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(call("GET", "/auth/v1/user", ada.accessToken).status, 403);
    EXPECT_EQ(refreshGrant(ada.refreshToken).status, 400);
    EXPECT_EQ(call("GET", "/auth/v1/user", other.accessToken).status, 200);
    // Without a bearer there is no session to end. The anon key opens the API but stands for no
    // user, so asking who it is gets 403.
    EXPECT_EQ(call("POST", "/auth/v1/logout?scope=local").status, 401);
    EXPECT_EQ(call("GET", "/auth/v1/user", backend.anonKey()).status, 403);
}

TEST_F(StandinAuthTest, UserUpdateMergesMetadataAndNullRemovesAKey) {
    auto ada = account("ada@example.com");
    ASSERT_EQ(
        callJson("PUT", "/auth/v1/user", ada.accessToken, object{{"data", object{{"full_name", "Ada L"}}}}).status,
        200);
    // This update names avatar_url alone; full_name from the first one must still be there
    // afterwards.
    auto second = callJson("PUT", "/auth/v1/user", ada.accessToken, object{{"data", object{{"avatar_url", "a.png"}}}});
    ASSERT_EQ(second.status, 200);
    auto metadata = second.json().at("user_metadata").as_object();
    EXPECT_EQ(metadata.at("full_name"), "Ada L");
    EXPECT_EQ(metadata.at("avatar_url"), "a.png");
    // A null value deletes the key instead of storing null, and the other key stays.
    auto third = callJson("PUT", "/auth/v1/user", ada.accessToken, object{{"data", object{{"full_name", nullptr}}}});
    EXPECT_FALSE(third.json().at("user_metadata").as_object().contains("full_name"));
    EXPECT_EQ(call("GET", "/auth/v1/user", ada.accessToken).json().at("user_metadata").at("avatar_url"), "a.png");
}

TEST_F(StandinAuthTest, EveryRequestNeedsTheAnonKey) {
    // The bare client is used because call adds the key by itself, which would hide its absence.
    LoopbackHttpClient client(backend.port());
    auto none = client.send("GET", "/rest/v1/machines");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.json().at("message"), "No API key found in request");
    auto wrong = client.send("POST", "/auth/v1/signup", {{"apikey", "other-key"}},
                             R"({"email":"a@b.co","password":"secret-pass"})");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.json().at("message"), "Invalid API key");
    // The key may also come as a query parameter; here it serves as bearer too, which is enough to
    // read the table.
    EXPECT_EQ(
        client.send("GET", "/rest/v1/machines?apikey=standin-anon-key", {{"Authorization", "Bearer standin-anon-key"}})
            .status,
        200);
    auto noBearer = call("GET", "/rest/v1/machines");
    EXPECT_EQ(noBearer.status, 401);
    EXPECT_EQ(call("POST", "/functions/v1/claim-machine", {}, "{}").json().at("message"),
              "Missing authorization header");
}

TEST_F(StandinAuthTest, WebSignInRedirectsWithACodeThatOnlyTheRightVerifierExchanges) {
    // PKCE wants a verifier of 43 to 128 characters; this one has 45.
    const std::string verifier = "verifier-0123456789-0123456789-0123456789-abc";
    // The challenge goes out in the link and the verifier stays with the client, so a code caught
    // on its way cannot be exchanged without it.
    const std::string challenge = base64Url(sha256Raw(verifier));
    auto authorize = [&] {
        // A browser follows this link: no key, no bearer.
        return LoopbackHttpClient(backend.port())
            .send("GET",
                  "/auth/v1/authorize?provider=github&redirect_to=com.bexil.macos%3A%2F%2Flogin-callback"
                  "&code_challenge=" +
                      challenge + "&code_challenge_method=s256");
    };
    auto exchange = [&](const std::string& code, const std::string& codeVerifier) {
        return callJson("POST", "/auth/v1/token?grant_type=pkce", {},
                        object{{"auth_code", code}, {"code_verifier", codeVerifier}});
    };
    // Takes what follows code= to the end of the location, so the code must be the last parameter.
    auto codeOf = [](const HttpReply& reply) {
        auto location = reply.header("location");
        const std::string prefix = "com.bexil.macos://login-callback?code=";
        EXPECT_TRUE(location.starts_with(prefix)) << location;
        return location.substr(prefix.size());
    };

    auto redirect = authorize();
    ASSERT_EQ(redirect.status, 302);
    auto refused = exchange(codeOf(redirect), verifier + "x");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(field(refused, "error_code"), "bad_code_verifier");

    auto code = codeOf(authorize());
    auto session = exchange(code, verifier);
    ASSERT_EQ(session.status, 200) << session.body;
    auto user = session.json().at("user").as_object();
    EXPECT_EQ(user.at("email"), "github-demo@standin.test");
    EXPECT_EQ(user.at("user_metadata").at("full_name"), "GitHub Demo");
    EXPECT_EQ(user.at("app_metadata").at("provider"), "github");
    EXPECT_EQ(exchange(code, verifier).status, 404);  // a code is good once

    EXPECT_EQ(LoopbackHttpClient(backend.port())
                  .send("GET", "/auth/v1/authorize?provider=gitlab&code_challenge=x&code_challenge_method=s256")
                  .status,
              400);
    EXPECT_EQ(exchange("", verifier).status, 400);
}

std::string appleToken(const object& claims) {
    return base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(boost::json::serialize(claims)) + ".";
}

TEST_F(StandinAuthTest, AppleIdTokenSignInChecksTheHashOfTheRawNonce) {
    const std::string rawNonce = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    // An empty nonce leaves the claim out altogether instead of sending an empty text, so the
    // cases can tell a token without a nonce from one with it.
    auto claims = [&](std::string_view nonce) {
        object c{{"iss", "https://appleid.apple.com"},
                 {"aud", "com.bexil.ios"},
                 {"sub", "001234.apple.user"},
                 {"email", "ada@privaterelay.appleid.com"},
                 {"exp", std::int64_t(4102444800)}};
        if (!nonce.empty()) c["nonce"] = nonce;
        return c;
    };
    auto grant = [&](const std::string& token, std::string_view nonce) {
        object body{{"provider", "apple"}, {"id_token", token}};
        if (!nonce.empty()) body["nonce"] = nonce;
        return callJson("POST", "/auth/v1/token?grant_type=id_token", {}, body);
    };

    // The token carries the SHA-256 of the nonce in hex while the request carries the raw nonce;
    // the server hashes the second and compares.
    auto token = appleToken(claims(sha256Hex(rawNonce)));
    auto first = grant(token, rawNonce);
    ASSERT_EQ(first.status, 200) << first.body;
    auto userId = std::string(first.json().at("user").at("id").as_string());
    EXPECT_EQ(first.json().at("user").at("email"), "ada@privaterelay.appleid.com");
    auto second = grant(token, rawNonce);
    EXPECT_EQ(std::string(second.json().at("user").at("id").as_string()), userId);

    struct Case {
        std::string token, nonce;
    };
    object expired = claims("");
    // exp counts seconds since the start of 1970, so 1 is long past.
    expired["exp"] = 1;
    object otherIssuer = claims("");
    otherIssuer["iss"] = "https://evil.example";
    // The first four break the nonce match: a different one, one missing from the request, one
    // missing from the token, and one sent unhashed. The expired, foreign-issuer and malformed
    // tokens go without a nonce, so the nonce cannot be the reason for their refusal.
    Case refused[] = {
        {token, "another-raw-nonce"},
        {token, ""},
        {appleToken(claims("")), rawNonce},
        {appleToken(claims(rawNonce)), rawNonce},  // the raw nonce where its hash belongs
        {appleToken(expired), ""},
        {appleToken(otherIssuer), ""},
        {"not-a-token", ""},
    };
    for (auto& c : refused) EXPECT_EQ(grant(c.token, c.nonce).status, 400) << c.token;
    // With no nonce on either side there is nothing to compare, and the sign-in goes through.
    EXPECT_EQ(grant(appleToken(claims("")), "").status, 200);
}

}  // namespace
}  // namespace bexil::testing
