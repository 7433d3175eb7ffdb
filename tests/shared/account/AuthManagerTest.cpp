/*
 * Tests AuthManager over the real client and backend, with a scripted web sheet and a scripted
 * Apple provider in the place of the system's dialogs. A test queues what the user or browser will
 * do, runs one sign-in or sign-out, then reads the manager's flags, user and error text. Several
 * go on to compare that with the session the client saved, since the two can differ. Managers made
 * within one test share the client, so a second one starts from whatever session the first left
 * behind.
 */
#include "shared/account/AuthManager.hpp"

#include "shared/account/AccountFixture.hpp"
#include "shared/account/MacAuthPresenter.hpp"
#include "shared/util/Base64.hpp"
#include "shared/util/DomainError.hpp"
#include "support/ScriptedAppleCredentialProvider.hpp"
#include "support/ScriptedWebAuthSession.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
using testing::AccountFixture;
using testing::runUntil;
using testing::ScriptedAppleCredentialProvider;
using testing::ScriptedWebAuthSession;

// Tokens use the URL variant of Base64: plus and slash are replaced and the padding is cut, so
// +/8= becomes -_8.
std::string base64Url(std::string_view text) {
    auto out = base64Encode(text);
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// An identity token as Apple would issue it, unsigned (the stand-in takes "none").
std::string appleIdToken(const std::string& sub, const std::string& hashedNonce, std::int64_t exp) {
    boost::json::object claims{
        {"iss", "https://appleid.apple.com"}, {"sub", sub}, {"exp", exp}, {"email", sub + "@privaterelay.example"}};
    // An empty hash leaves the claim out altogether, which is different from a token with an empty
    // nonce.
    if (!hashedNonce.empty()) claims["nonce"] = hashedNonce;
    // The final dot closes an empty signature part, so the token still has its three parts.
    return base64Url(R"({"alg":"none"})") + "." + base64Url(json::toText(claims)) + ".";
}

class AuthManagerTest : public AccountFixture {
protected:
    // A new manager is loading and signed out until the io_context has run its check for a saved
    // session. The manager returned here is past that, so tests start from a settled state. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    std::shared_ptr<AuthManager> makeManager() {
        auto manager = AuthManager::create(io.get_executor(), *client, sheet);
        EXPECT_TRUE(manager->isLoading());
        EXPECT_FALSE(manager->isAuthenticated());
        EXPECT_TRUE(runUntil(io, [&] { return !manager->isLoading(); }));
        return manager;
    }

    // The browser's part of a web sign-in: follow the authorize page to
    // its redirect.
    ScriptedWebAuthSession::Script browser() {
        // The HTTP client hands back the redirect instead of following it, so its Location header
        // is the callback URL a browser would open. Without that header the callback is an empty
        // string.
        return [this](const std::string& url) -> asio::awaitable<WebAuthCompletion> {
            HttpRequest request;
            request.url = boost::urls::url(boost::urls::parse_uri(url).value());
            auto page = co_await http->send(request);
            co_return WebAuthCompletion{std::string(page.header("location").value_or("")), nullptr};
        };
    }

    // Shared by the managers of a test. Answers are pushed before the sign-in that uses them, and
    // started records the URL and scheme of each request for a sheet.
    ScriptedWebAuthSession sheet;
};

TEST_F(AuthManagerTest, AFreshManagerAdoptsTheSavedSession) {
    auto nobody = makeManager();
    EXPECT_FALSE(nobody->isAuthenticated());
    EXPECT_FALSE(nobody->currentUser());
    EXPECT_FALSE(nobody->errorMessage());

    // The client saves this session behind the first manager's back; only the manager made
    // afterwards is expected to adopt it.
    auto session = signedIn();
    auto manager = makeManager();
    EXPECT_TRUE(manager->isAuthenticated());
    ASSERT_TRUE(manager->currentUser());
    EXPECT_EQ(manager->currentUser()->id, session.user.id);
    EXPECT_FALSE(manager->errorMessage());
}

TEST_F(AuthManagerTest, ChangesAreAnnouncedBeforeTheyAreStored) {
    auto manager = makeManager();
    backend.createUser("ada@example.com", "pw-123456");
    struct State {
        bool authenticated, loading, user, error;
        bool operator==(const State&) const = default;
    };
    // Reads the manager at the moment of the call, so used inside the subscription it captures the
    // state during a notice.
    auto now = [&] {
        return State{manager->isAuthenticated(), manager->isLoading(), manager->currentUser().has_value(),
                     manager->errorMessage().has_value()};
    };
    std::vector<State> seen;
    auto subscription = manager->objectWillChange().subscribe([&] { seen.push_back(now()); });
    run(manager->signIn("ada@example.com", "pw-123456"));
    // Each notice sees the state before its own change: loading on, the
    // error cleared, the user, then the signed-in flag, loading off.
    const std::vector<State> expected = {
        {false, false, false, false}, {false, true, false, false}, {false, true, false, false},
        {false, true, true, false},   {true, true, true, false},
    };
    // Five notices give five states. The second and third are equal because clearing an error that
    // was already empty is announced as well.
    EXPECT_EQ(seen, expected);
    // No notice shows this final state, with loading off, since the last one came just before that
    // change. An observer has to read again after a notice.
    EXPECT_EQ(now(), (State{true, false, true, false}));
}

TEST_F(AuthManagerTest, PasswordSignInShowsTheBackendsTextOnFailure) {
    auto manager = makeManager();
    backend.createUser("ada@example.com", "pw-123456");
    run(manager->signIn("ada@example.com", "wrong"));
    // The text is the backend's own, passed on without a prefix.
    EXPECT_EQ(manager->errorMessage(), "Invalid login credentials");
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_FALSE(manager->isLoading());

    run(manager->signIn("ada@example.com", "pw-123456"));
    // The next attempt clears the old error, so a success does not leave the earlier failure on
    // show.
    EXPECT_FALSE(manager->errorMessage());
    EXPECT_TRUE(manager->isAuthenticated());
    EXPECT_EQ(manager->currentUser()->email, "ada@example.com");
}

TEST_F(AuthManagerTest, SignUpAwaitingConfirmationStillReportsSignedIn) {
    // Has to be set before the sign-up, since it makes the backend answer with a user but no
    // session.
    backend.setRequireEmailConfirmation(true);
    auto manager = makeManager();
    run(manager->signUp("new@example.com", "pw-123456"));
    EXPECT_TRUE(manager->isAuthenticated());
    EXPECT_EQ(manager->currentUser()->email, "new@example.com");
    // The manager's flag and the saved session disagree here: the account shows as signed in, but
    // there is nothing a later manager could adopt.
    EXPECT_FALSE(client->savedSession());
}

TEST_F(AuthManagerTest, GitHubWebSignInGoesThroughTheSheet) {
    auto manager = makeManager();
    sheet.push(browser());
    run(manager->signInWithGitHub());
    ASSERT_EQ(sheet.started.size(), 1u);
    // The bare scheme, without colon or slashes, is what the sheet matches a callback against.
    EXPECT_EQ(sheet.started[0].scheme, "com.bexil.macos");
    EXPECT_NE(sheet.started[0].url.find("provider=github"), std::string::npos);
    EXPECT_TRUE(manager->isAuthenticated());
    // While this flag is up, callback URLs from elsewhere are ignored, so it must come down when
    // the sheet is done.
    EXPECT_FALSE(manager->isHandlingOAuth());
    EXPECT_FALSE(manager->isLoading());
    EXPECT_TRUE(client->savedSession());
}

TEST_F(AuthManagerTest, WebSignInEndingsWithoutASession) {
    auto manager = makeManager();
    // Closed by the user: silent.
    sheet.push(WebAuthCompletion{std::nullopt, std::make_exception_ptr(DomainError(std::string(kWebAuthErrorDomain),
                                                                                   kWebAuthCanceledLogin, "closed"))});
    run(manager->signInWithAppleOAuth());
    // Closing the sheet is the user's own choice and gives no message, but both flags still have
    // to be reset, or the window would stay busy.
    EXPECT_FALSE(manager->errorMessage());
    EXPECT_FALSE(manager->isLoading());
    EXPECT_FALSE(manager->isHandlingOAuth());

    // Ended with neither URL nor error.
    sheet.push(WebAuthCompletion{});
    run(manager->signInWithAppleOAuth());
    EXPECT_EQ(manager->errorMessage(), "OAuth cancelled");

    // A callback without this sign-in's state, nobody signed in: the exchange's text.
    sheet.push(WebAuthCompletion{"com.bexil.macos://login-callback", nullptr});
    run(manager->signInWithGitHub());
    EXPECT_EQ(manager->errorMessage(), "No sign-in is waiting for this callback.");
    EXPECT_FALSE(manager->isAuthenticated());
}

TEST_F(AuthManagerTest, AFailedWebSignInFallsBackToTheOlderSession) {
    auto older = signedIn();
    auto manager = makeManager();
    // The code cannot be exchanged, yet no error is shown, because a saved session still stands
    // and the manager goes back to it. With nobody signed in, the same kind of failure gives a
    // message, as in the test above.
    sheet.push(WebAuthCompletion{"com.bexil.macos://login-callback?code=bogus", nullptr});
    run(manager->signInWithGitHub());
    EXPECT_TRUE(manager->isAuthenticated());
    EXPECT_EQ(manager->currentUser()->id, older.user.id);
    EXPECT_FALSE(manager->errorMessage());
}

TEST_F(AuthManagerTest, CallbackUrlsAreIgnoredWhileAWebSignInRuns) {
    auto manager = makeManager();
    bool loadingDuring = false;
    // The script runs in the middle of the sign-in, which is the moment to let a second callback
    // arrive. Capturing the manager by value keeps it alive for as long as the script exists.
    sheet.push([&, manager](const std::string&) -> asio::awaitable<WebAuthCompletion> {
        co_await manager->handleOpenURL("com.bexil.macos://login-callback?code=other");
        // Read after the ignored URL, to show that handling it did not switch off the loading
        // state of the sign-in still running.
        loadingDuring = manager->isLoading();
        co_return WebAuthCompletion{std::nullopt, std::make_exception_ptr(DomainError(std::string(kWebAuthErrorDomain),
                                                                                      kWebAuthCanceledLogin, "x"))};
    });
    // Forgets earlier requests, so a token request found below could only come from this sign-in.
    // The sheet ends as cancelled, so the sign-in itself asks for none either.
    backend.clearRequests();
    run(manager->signInWithGitHub());
    EXPECT_TRUE(loadingDuring);
    EXPECT_TRUE(requestsTo("/auth/v1/token").empty());
}

TEST_F(AuthManagerTest, HandleOpenURLExplainsAFailedExchange) {
    auto manager = makeManager();
    // The text brings its own full stop, which is why a reason must lose the one at its end:
    // Denied. and Denied both give Denied. If you already have an account.
    const std::string advice =
        ". If you already have an account with this email via another provider, try logging in with that provider "
        "instead.";
    struct Case {
        std::string url, reason;
    };
    // The reason's own full stop is not doubled before the advice. Each case
    // answers a sign-in in progress, but the last, which comes unasked.
    const std::vector<Case> cases = {
        {"&error=access_denied&error_description=Denied", "Denied"},
        {"&error=access_denied&error_description=Denied.", "Denied"},
        {"", "The callback URL carries no authorization code"},
        {"unasked", "No sign-in is waiting for this callback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Building the URL starts a sign-in, and its redirect_to parameter is the address the
        // callback must return to. The page itself is never fetched.
        auto url = client->webSignInURL("github", BackendClient::authRedirectURL());
        std::string redirect = (*url.params().find("redirect_to")).value;
        // The cases begin with an ampersand because they extend the query the redirect already
        // has. The unasked link is written out instead and carries nothing that ties it to the
        // sign-in just started.
        auto link =
            c.url == "unasked" ? std::string("com.bexil.macos://login-callback?code=never-issued") : redirect + c.url;
        run(manager->handleOpenURL(link));
        EXPECT_EQ(manager->errorMessage(), "Login failed: " + c.reason + advice);
        EXPECT_FALSE(manager->isLoading());
        EXPECT_FALSE(manager->isAuthenticated());
    }
}

TEST_F(AuthManagerTest, TheConfirmationLinkAfterSignUpSignsTheNewAccountIn) {
    backend.setRequireEmailConfirmation(true);
    auto manager = makeManager();
    run(manager->signUp("new@example.com", "pw-123456"));
    ASSERT_FALSE(client->savedSession());
    auto link = backend.followConfirmationLink("new@example.com");
    ASSERT_TRUE(link);
    // The link carries a state, which is what lets the client tie it to the sign-up.
    EXPECT_EQ(link->rfind("com.bexil.macos://login-callback?state=", 0), 0u) << *link;

    // Signed in at sign-up already, but only the link brings a session.
    EXPECT_TRUE(manager->isAuthenticated());
    // Plays the program after a restart: with no saved session it starts signed out, although the
    // first manager still shows the account.
    auto later = makeManager();
    EXPECT_FALSE(later->isAuthenticated());
    run(later->handleOpenURL(*link));
    EXPECT_FALSE(later->errorMessage());
    EXPECT_FALSE(later->isLoading());
    EXPECT_TRUE(later->isAuthenticated());
    ASSERT_TRUE(later->currentUser());
    EXPECT_EQ(later->currentUser()->email, "new@example.com");
    auto saved = client->savedSession();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->user.id, later->currentUser()->id);
    // The link holds a code and no session, so the client has to exchange it at the token
    // endpoint.
    EXPECT_EQ(requestsTo("/auth/v1/token").back().query, "grant_type=pkce");

    // A code is good once.
    run(later->handleOpenURL(*link));
    // The failed second exchange reports an error but does not touch the session that the first
    // one brought.
    EXPECT_TRUE(later->errorMessage());
    EXPECT_TRUE(later->isAuthenticated());
}

TEST_F(AuthManagerTest, ACallbackUrlWithAGoodCodeSignsIn) {
    auto manager = makeManager();
    // A web sign-in the browser finished while no sheet was waiting: the
    // desktop hands its callback to the program.
    HttpRequest page;
    page.url = client->webSignInURL("github", BackendClient::authRedirectURL());
    auto answer = run(http->send(page));
    // The redirect itself is the answer wanted here; a client that followed it would lose the
    // callback address.
    ASSERT_EQ(answer.status, 302);
    auto callback = std::string(answer.header("location").value_or(""));
    run(manager->handleOpenURL(callback));
    EXPECT_FALSE(manager->errorMessage());
    EXPECT_FALSE(manager->isLoading());
    EXPECT_TRUE(manager->isAuthenticated());
    ASSERT_TRUE(manager->currentUser());
    EXPECT_EQ(manager->currentUser()->email, "github-demo@standin.test");
    // The session is stored as well as shown, so a later manager would find it, unlike after an
    // unconfirmed sign-up.
    EXPECT_EQ(client->savedSession()->user.email, "github-demo@standin.test");
}

// A link for another account says so in the window and leaves the account
// signed in as it was: only the user, by signing out, switches.
TEST_F(AuthManagerTest, ACallbackForAnotherAccountLeavesTheSignedInOne) {
    // The web sign-in below ends as the backend's GitHub demo account, so the two accounts are
    // sure to differ.
    auto older = signedIn("older@example.com");
    auto manager = makeManager();
    HttpRequest page;
    page.url = client->webSignInURL("github", BackendClient::authRedirectURL());
    auto answer = run(http->send(page));
    ASSERT_EQ(answer.status, 302);
    run(manager->handleOpenURL(std::string(answer.header("location").value_or(""))));
    ASSERT_TRUE(manager->errorMessage());
    EXPECT_NE(manager->errorMessage()->find("This sign-in is for another account than the one signed in."),
              std::string::npos);
    // The saved session is compared by user id, since a swapped session would show only there and
    // not in the error text.
    EXPECT_EQ(client->savedSession()->user.id, older.user.id);
}

TEST_F(AuthManagerTest, FailedSignOutKeepsTheUserSignedIn) {
    signedIn();
    auto manager = makeManager();
    // The fault is good for one request: the first sign-out gets status 500, the second reaches
    // the real endpoint.
    backend.injectFault({.pathPrefix = "/auth/v1/logout", .status = 500, .remaining = 1});
    run(manager->signOut());
    // Sign-out counts only once the backend has agreed, so a failure keeps the user and shows the
    // reason.
    EXPECT_TRUE(manager->isAuthenticated());
    EXPECT_EQ(manager->errorMessage(), "injected fault");

    run(manager->signOut());
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_FALSE(manager->currentUser());
    EXPECT_EQ(manager->errorMessage(), "injected fault");  // sign-out never clears it
}

TEST_F(AuthManagerTest, NativeAppleSignIn) {
    auto manager = makeManager();
    ScriptedAppleCredentialProvider apple;
    // Tokens expire ten minutes after the manual clock's time. The backend reads the same clock,
    // so they stay valid however long the test really takes.
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count() + 600;

    // The provider returns its failure as a value and throws nothing. A cancelled dialog is
    // treated like a closed web sheet, without a message.
    apple.answer = [](const std::string&) -> AppleSignInOutcome {
        return DomainError(std::string(kAppleAuthorizationErrorDomain), kAppleAuthorizationCanceled, "cancelled");
    };
    run(manager->signInWithAppleNative(apple));
    EXPECT_FALSE(manager->errorMessage());
    EXPECT_FALSE(manager->isLoading());

    // An authorization that holds no credential is a success for the provider but gives the
    // manager no token to send.
    apple.answer = [](const std::string&) -> AppleSignInOutcome { return AppleAuthorization{}; };
    run(manager->signInWithAppleNative(apple));
    EXPECT_EQ(manager->errorMessage(), "Failed to get Apple ID token.");

    apple.answer = [](const std::string&) -> AppleSignInOutcome {
        // The bytes 0xff and 0xfe can never occur in UTF-8, so the token cannot be turned into
        // text and counts as missing.
        return AppleAuthorization{AppleIDCredential{"u", Bytes{0xff, 0xfe}, std::nullopt, std::nullopt}};
    };
    run(manager->signInWithAppleNative(apple));
    EXPECT_EQ(manager->errorMessage(), "Failed to get Apple ID token.");

    // A name of blanks only: signed in, metadata untouched.
    apple.answer = [&](const std::string& hashed) -> AppleSignInOutcome {
        PersonNameComponents blank;
        blank.givenName = " \t";
        return AppleAuthorization{AppleIDCredential{"u", toBytes(appleIdToken("apple-sub-1", hashed, exp)), blank, {}}};
    };
    // Only the requests of the next sign-in should count below, both for the single token request
    // and for the absent metadata update.
    backend.clearRequests();
    run(manager->signInWithAppleNative(apple));
    EXPECT_FALSE(manager->errorMessage());
    EXPECT_TRUE(manager->isAuthenticated());
    // The provider is given only the hash, which ends up inside the token, while the backend gets
    // the nonce itself in the request. Hashing the one must give the other, and this ties the
    // token to the sign-in that asked for it.
    EXPECT_EQ(apple.hashedNonces.back(), sha256Hex(*manager->currentNonce()));
    EXPECT_EQ(manager->currentNonce()->size(), 32u);
    auto token = requestsTo("/auth/v1/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].query, "grant_type=id_token");
    auto body = json::parse(token[0].body).as_object();
    EXPECT_EQ(body["provider"], "apple");
    EXPECT_EQ(body["nonce"], boost::json::value(*manager->currentNonce()));
    // A name that is empty once its blanks are trimmed must not overwrite the full name of the
    // account, so no update is sent.
    EXPECT_TRUE(requestsTo("/auth/v1/user").empty());

    // With a name: it becomes the account's full name.
    apple.answer = [&](const std::string& hashed) -> AppleSignInOutcome {
        PersonNameComponents name;
        // Given and family name are joined with one blank. The different subject makes this a new
        // account, so the name cannot be left over from the sign-in before.
        name.givenName = "Ada";
        name.familyName = "Lovelace";
        return AppleAuthorization{AppleIDCredential{"u", toBytes(appleIdToken("apple-sub-2", hashed, exp)), name, {}}};
    };
    run(manager->signInWithAppleNative(apple));
    EXPECT_EQ(manager->currentUser()->userMetadata.at("full_name"), "Ada Lovelace");

    // A token the backend refuses shows its text.
    apple.answer = [&](const std::string&) -> AppleSignInOutcome {
        // The token carries a fixed text where the hash of the nonce belongs, so the backend's
        // comparison fails.
        return AppleAuthorization{AppleIDCredential{"u", toBytes(appleIdToken("apple-sub-3", "wrong", exp)), {}, {}}};
    };
    run(manager->signInWithAppleNative(apple));
    // The manager was signed in by the steps before, and the refusal is still shown. A failed web
    // sign-in, in contrast, stays quiet when an older session exists.
    EXPECT_EQ(manager->errorMessage(), "Nonces mismatch");
}

TEST_F(AuthManagerTest, TheLinuxAppleProviderSaysItIsUnavailable) {
    auto manager = makeManager();
    UnavailableAppleCredentialProvider provider;
    // Unlike a cancelled dialog, this failure has to reach the user, so the provider's text is
    // shown as it is and the manager stays signed out.
    run(manager->signInWithAppleNative(provider));
    EXPECT_EQ(manager->errorMessage(), "Sign in with Apple is not available on this system.");
    EXPECT_FALSE(manager->isAuthenticated());
}

}  // namespace
}  // namespace bexil
