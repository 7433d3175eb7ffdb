#include "shared/account/BackendClient.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "support/Eventually.hpp"
#include "support/MemoryKeychain.hpp"
#include "shared/account/AccountFixture.hpp"
#include "shared/protocol/AgentTask.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
using Kind = BackendError::Kind;
using testing::AccountFixture;
using testing::runUntil;
namespace fs = std::filesystem;

// A proxy on loopback in front of the stand-in: each request goes on to the
// backend, which carries it out, but the answers of the first `losses`
// renewals never reach the client: the connection is closed before the
// answer, or left open and silent.
class LossyProxy {
public:
    // With `closed` the client sees its connection end and can react at once; with `silent` it
    // sees nothing at all and has to run into its own renewal timeout.
    enum class Loss { closed, silent };

    // Port 0 lets the system choose a free port. The acceptor is listening before the constructor
    // returns, so port() is valid and a client may connect at once. The thread starts last:
    // accept() is already queued by then, so run() finds work and does not return early.
    LossyProxy(std::uint16_t backendPort, Loss loss, int losses)
        : backendPort_(backendPort), loss_(loss), losses_(losses) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // accept() never finishes, so run() returns only because of stop(). The join has to follow it:
    // joining first would wait forever, and destroying a thread that is still joinable ends the
    // process.
    ~LossyProxy() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int renewals() const { return renewals_; }
    int lost() const { return lost_; }

private:
    // Each connection gets a coroutine of its own, so the client's second attempt is accepted
    // whatever became of the first connection.
    asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    // The socket is taken by value and lives in the coroutine's frame, so leaving the function
    // closes the connection unless the socket was moved away first.
    asio::awaitable<void> serve(asio::ip::tcp::socket client) {
        namespace http = boost::beast::http;
        // Kept outside the loop because a read may take in bytes past the end of one request; they
        // belong to the next request on the same connection.
        boost::beast::flat_buffer fromClient;
        // A client that hangs up makes async_read throw, so the exception is the ordinary way out
        // of this loop.
        try {
            for (;;) {
                http::request<http::string_body> request;
                co_await http::async_read(client, fromClient, request, asio::use_awaitable);
                // A fresh backend connection for each request, closed at the end of the round.
                // Losing the client's side therefore does not disturb the backend's exchange,
                // which is complete by then.
                asio::ip::tcp::socket backend(io_);
                co_await backend.async_connect({asio::ip::address_v4::loopback(), backendPort_}, asio::use_awaitable);
                co_await http::async_write(backend, request, asio::use_awaitable);
                boost::beast::flat_buffer fromBackend;
                http::response<http::string_body> response;
                co_await http::async_read(backend, fromBackend, response, asio::use_awaitable);
                // The target holds path and query, so the grant type can be read here without
                // parsing the body. A password sign-in has another grant type and passes through
                // uncounted.
                bool renewal = request.target().find("grant_type=refresh_token") != std::string_view::npos;
                if (renewal) ++renewals_;
                // Decided after the backend has answered, so the refresh token is already used up
                // when the answer is dropped. With `losses` 1 the first renewal sees 0 < 1 and is
                // lost, the second sees 1 < 1 and is answered, which leaves renewals() at 2 and
                // lost() at 1.
                if (renewal && lost_ < losses_) {
                    ++lost_;
                    // Moving the socket out keeps it open after the return. Without this the
                    // silent case would turn into the closed one.
                    if (loss_ == Loss::silent) held_.push_back(std::move(client));
                    co_return;  // a closed client socket: no answer
                }
                co_await http::async_write(client, response, asio::use_awaitable);
                if (!response.keep_alive()) co_return;
            }
        } catch (const boost::system::system_error&) {}
    }

    std::uint16_t backendPort_;
    Loss loss_;
    int losses_;
    // Declared before the acceptor and the held sockets, which need it when they are built and are
    // destroyed before it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::vector<asio::ip::tcp::socket> held_;
    // Counted on the proxy's thread and read from the test's thread, hence atomic.
    std::atomic<int> renewals_{0}, lost_{0};
    std::thread thread_;
};

// Adds views of the saved session item, as a path, as bytes and as a file mode, so a test can tell
// "unchanged" from "rewritten with an equal session".
class BackendClientTest : public AccountFixture {
protected:
    fs::path sessionFile() const { return keychain->itemPath("com.bexil.macos.backend", "session"); }
    // An absent item and an empty one both give an empty string; tests that need to know the item
    // is gone check the file itself.
    std::string savedBytes() const {
        auto data = keychain->read("com.bexil.macos.backend", "session");
        return data ? std::string(asText(*data)) : std::string();
    }
    // The browser's part: the authorize page redirects to the callback.
    std::string followAuthorizePage(const boost::urls::url& url) {
        // The HTTP client hands back the 302 itself instead of following it, which is what lets
        // the test read the callback link from the Location header. A missing header gives an
        // empty string, and the caller's own checks then fail.
        HttpRequest browser;
        browser.url = url;
        auto page = run(http->send(browser));
        EXPECT_EQ(page.status, 302);
        auto location = page.header("location");
        return location ? std::string(*location) : std::string();
    }
    // A client of the same keychain whose requests pass `proxy`.
    std::unique_ptr<BackendClient> clientThrough(const LossyProxy& proxy) {
        BackendClient::Config config;
        config.projectUrl =
            boost::urls::url(boost::urls::parse_uri("http://127.0.0.1:" + std::to_string(proxy.port())).value());
        config.anonKey = backend.anonKey();
        // Short, so the silent proxy costs a test about half a second before the client asks
        // again; scaled() adapts the wait to the test run.
        config.renewalTimeout = testing::scaled(std::chrono::milliseconds(500));
        return std::make_unique<BackendClient>(config, *keychain, *http, clock, io.get_executor());
    }
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so comparing with 0600 rules those out too. If stat fails, the zeroed struct gives
    // mode 0, which matches no expected mode.
    mode_t sessionFileMode() const {
        struct stat st {};
        EXPECT_EQ(::stat(sessionFile().c_str(), &st), 0);
        return st.st_mode & 07777;
    }
};

// The two ways of reading differ when nothing is saved: session() fails with sessionMissing, while
// savedSession() returns empty without an error.
TEST_F(BackendClientTest, ReadingTheSessionWithNothingSavedFails) {
    auto error = EXPECT_BACKEND_ERROR(run(client->session()), Kind::sessionMissing);
    EXPECT_FALSE(client->savedSession());
}

// The backend asks for no confirmation here, so the sign-up answer already carries a session,
// which must be on disk before signUp() returns.
TEST_F(BackendClientTest, SignUpSignsInAndTheSessionSurvivesARestart) {
    auto result = run(client->signUp("new@example.com", "pw-123456"));
    ASSERT_TRUE(result.session);
    EXPECT_EQ(result.user.email, "new@example.com");
    // Owner read and write only, since the item holds the tokens in readable form.
    EXPECT_EQ(sessionFileMode(), 0600u);

    auto signup = requestsTo("/auth/v1/signup");
    ASSERT_EQ(signup.size(), 1u);
    EXPECT_EQ(signup[0].method, "POST");
    // The confirmation link comes back with this sign-up's state.
    EXPECT_EQ(signup[0].query.rfind("redirect_to=com.bexil.macos:%2F%2Flogin-callback%3Fstate%3D", 0), 0u);
    auto body = json::parse(signup[0].body).as_object();
    EXPECT_EQ(body["email"], "new@example.com");
    EXPECT_EQ(body["code_challenge_method"], "s256");
    // No metadata was given, so the key must be left out altogether.
    EXPECT_FALSE(body.contains("data"));

    // A new client object on the same keychain: the process restarted.
    client = makeClient();
    auto session = run(client->session());
    EXPECT_EQ(session.user.id, result.user.id);
    EXPECT_EQ(session.accessToken, result.session->accessToken);
    EXPECT_TRUE(requestsTo("/auth/v1/token").empty());  // read unchanged, no renewal
}

// A user without a session is a success, not an error. Nothing may be written for it, or a later
// session() would find an item that cannot sign anyone in.
TEST_F(BackendClientTest, SignUpAwaitingConfirmationYieldsAUserAndSavesNothing) {
    backend.setRequireEmailConfirmation(true);
    auto result = run(client->signUp("wait@example.com", "pw-123456"));
    EXPECT_FALSE(result.session);
    EXPECT_EQ(result.user.email, "wait@example.com");
    EXPECT_FALSE(fs::exists(sessionFile()));
    EXPECT_BACKEND_ERROR(run(client->session()), Kind::sessionMissing);
}

TEST_F(BackendClientTest, PasswordSignInSavesTheSessionOfThatUser) {
    auto id = backend.createUser("ada@example.com", "pw-123456");
    auto session = run(client->signIn("ada@example.com", "pw-123456"));
    EXPECT_EQ(uuidLower(session.user.id), id);
    EXPECT_EQ(uuidLower(run(client->session()).user.id), id);
    auto token = requestsTo("/auth/v1/token");
    // Still one request after session() was also called: a fresh session is read back without
    // asking the backend.
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].query, "grant_type=password");
    EXPECT_EQ(token[0].headers["apikey"], "standin-anon-key");
    // Nobody is signed in yet, so the anonymous key serves both as the apikey and as the bearer
    // token.
    EXPECT_EQ(token[0].headers["authorization"], "Bearer standin-anon-key");
    EXPECT_EQ(json::parse(token[0].body),
              (boost::json::object{{"email", "ada@example.com"}, {"password", "pw-123456"}}));
}

// bob exists, so the refusal is about the password. ada's session must survive it byte for byte,
// which means signIn() may not clear or rewrite the item before the backend has accepted the new
// credentials.
TEST_F(BackendClientTest, WrongPasswordKeepsTheSavedSessionAsItWas) {
    signedIn("ada@example.com");
    auto before = savedBytes();
    backend.createUser("bob@example.com", "right-password");
    auto error = EXPECT_BACKEND_ERROR(run(client->signIn("bob@example.com", "wrong")), Kind::api);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 400);
    EXPECT_STREQ(error->what(), "Invalid login credentials");
    EXPECT_EQ(savedBytes(), before);
}

TEST_F(BackendClientTest, ReadingRenewsASessionAboutToExpireOnceForConcurrentReaders) {
    // With 600 s of life and 560 s gone, 40 s remain. The token is still valid but inside the 60 s
    // margin, so a read has to renew it first.
    backend.setAccessTokenLifetime(std::chrono::seconds(600));
    auto first = signedIn();
    clock.advance(std::chrono::seconds(560));  // within the 60 s margin
    backend.clearRequests();

    std::vector<BackendSession> reads;
    // All four readers are queued on one io context before it runs, so they overlap. If each
    // started a renewal of its own, the later ones would send a refresh token the first had
    // already used up.
    for (int i = 0; i < 4; ++i)
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { reads.push_back(co_await client->session()); }, asio::detached);
    // An assertion and not an expectation, because the lines below index into reads.
    ASSERT_TRUE(runUntil(io, [&] { return reads.size() == 4; }));
    auto refresh = requestsTo("/auth/v1/token");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].query, "grant_type=refresh_token");
    EXPECT_EQ(json::parse(refresh[0].body), (boost::json::object{{"refresh_token", first.refreshToken}}));
    for (auto& s : reads) {
        // Different from the old token and equal among themselves: the readers that waited get the
        // result of the one renewal, not the session they found at first.
        EXPECT_NE(s.accessToken, first.accessToken);
        EXPECT_EQ(s.accessToken, reads[0].accessToken);
    }
    // The renewed session is the saved one, also after a restart.
    client = makeClient();
    EXPECT_EQ(run(client->session()).accessToken, reads[0].accessToken);
    EXPECT_EQ(requestsTo("/auth/v1/token").size(), 1u);
}

TEST_F(BackendClientTest, OnlyTheBackendsWordThatTheSessionIsGoneRemovesIt) {
    backend.setAccessTokenLifetime(std::chrono::seconds(600));
    signedIn();
    // 700 s is past the 600 s lifetime, so each session() below has to ask the backend and cannot
    // answer from the saved item.
    clock.advance(std::chrono::seconds(700));
    auto saved = savedBytes();

    // Dropped without an answer, also on the client's one retry.
    backend.injectFault({.pathPrefix = "/auth/v1/token", .closeConnection = true});
    EXPECT_BACKEND_ERROR(run(client->session()), Kind::network);
    EXPECT_EQ(savedBytes(), saved);
    // This fault was set without a count and would go on dropping connections; the ones below use
    // themselves up after one request.
    backend.clearFaults();

    // The fault covers one request only. Had the client repeated the renewal after a 503, the
    // repeat would have succeeded, so the api error also shows that an answered failure is not
    // retried at once.
    backend.injectFault({.pathPrefix = "/auth/v1/token", .status = 503, .remaining = 1});
    EXPECT_BACKEND_ERROR(run(client->session()), Kind::api);
    EXPECT_EQ(savedBytes(), saved);

    // A refusal that does not say the session is gone leaves it for the next try.
    for (int status : {400, 401, 403, 429}) {
        backend.injectFault({.pathPrefix = "/auth/v1/token", .status = status, .remaining = 1});
        SCOPED_TRACE(status);
        EXPECT_BACKEND_ERROR(run(client->session()), Kind::api);
        EXPECT_EQ(savedBytes(), saved);
    }
    // The refresh token was never used up by the refusals, so the same saved session still renews
    // once the backend answers properly.
    run(client->session());
    EXPECT_NE(savedBytes(), saved);

    // An answer lost on the wire used the refresh token up; the backend then
    // ends the session, and only its own word removes the saved one.
    auto stored = BackendSession::fromJson(json::parse(savedBytes()), clock.wallNow());
    // Sent with the bare HTTP client, so the backend replaces the refresh token while
    // BackendClient knows nothing of it and the keychain keeps the used one.
    HttpRequest lost;
    lost.method = "POST";
    lost.url = client->projectEndpoint({"auth", "v1", "token"});
    lost.url.set_encoded_query("grant_type=refresh_token");
    lost.headers = {{"apikey", backend.anonKey()}, {"Content-Type", "application/json"}};
    lost.body = json::toText(boost::json::object{{"refresh_token", stored.refreshToken}});
    ASSERT_EQ(run(http->send(lost)).status, 200);
    // The session saved by the last renewal lives 600 s, so after 700 s the client must renew, and
    // all it has is the used-up refresh token.
    clock.advance(std::chrono::seconds(700));
    auto gone = EXPECT_BACKEND_ERROR(run(client->session()), Kind::sessionExpired);
    if (gone) {
        EXPECT_EQ(gone->code(), "refresh_token_already_used");
    }
    EXPECT_FALSE(fs::exists(sessionFile()));
    // The first failure says the session expired; once the item is gone, later reads say there is
    // none.
    EXPECT_BACKEND_ERROR(run(client->session()), Kind::sessionMissing);
}

// The backend used the refresh token up but its answer never came: the
// client asks again at once, within the backend's reuse interval, and gets
// the session that replaced the saved one, which a restart still reads.
TEST_F(BackendClientTest, ARenewalWhoseAnswerIsLostIsAskedAgainAndTheSessionSurvives) {
    backend.setAccessTokenLifetime(std::chrono::seconds(600));
    // Numbers the accounts lost1 and lost2, so the second round starts from a user and a session
    // of its own.
    int n = 0;
    for (auto loss : {LossyProxy::Loss::closed, LossyProxy::Loss::silent}) {
        SCOPED_TRACE(loss == LossyProxy::Loss::closed ? "closed" : "silent");
        auto email = "lost" + std::to_string(++n) + "@example.com";
        auto signedInSession = signedIn(email);
        // Built after the sign-in, which goes directly to the backend, and before the client that
        // uses it, so the proxy outlives that client.
        LossyProxy proxy(backend.port(), loss, 1);
        auto lossy = clientThrough(proxy);
        clock.advance(std::chrono::seconds(700));

        // One call covers both attempts: the caller sees a renewed session and no error. Two
        // renewals with one loss show that the client asked exactly once more.
        auto renewed = run(lossy->session());
        EXPECT_EQ(proxy.lost(), 1);
        EXPECT_EQ(proxy.renewals(), 2);
        EXPECT_EQ(renewed.user.id, signedInSession.user.id);
        EXPECT_NE(renewed.refreshToken, signedInSession.refreshToken);
        EXPECT_EQ(backend.userIdForToken(renewed.accessToken), uuidLower(signedInSession.user.id));

        // A restart reads the renewed session, and its refresh token renews.
        lossy.reset();
        client = makeClient();
        auto reread = run(client->session());
        EXPECT_EQ(reread.refreshToken, renewed.refreshToken);
        // Another 700 s makes the reread session expire too. This proves that the saved refresh
        // token is the current one; a used one would still have passed the comparison of stored
        // values but failed here.
        clock.advance(std::chrono::seconds(700));
        auto next = run(client->session());
        EXPECT_NE(next.refreshToken, renewed.refreshToken);
        EXPECT_EQ(backend.userIdForToken(next.accessToken), uuidLower(signedInSession.user.id));
    }
}

// The process died during a renewal after the new session was written but
// before it took the item's place: the saved refresh token is used up, and
// the next start takes the whole leftover instead.
TEST_F(BackendClientTest, ARenewalLeftUnfinishedByACrashIsTakenAtTheNextStart) {
    backend.setAccessTokenLifetime(std::chrono::seconds(600));
    auto first = signedIn();
    HttpRequest renewal;
    renewal.method = "POST";
    renewal.url = client->projectEndpoint({"auth", "v1", "token"});
    renewal.url.set_encoded_query("grant_type=refresh_token");
    renewal.headers = {{"apikey", backend.anonKey()}, {"Content-Type", "application/json"}};
    renewal.body = json::toText(boost::json::object{{"refresh_token", first.refreshToken}});
    // Sets the two sessions apart in time: with 600 s of life, the one signed in at 0 runs out at
    // 600 and the one renewed at 100 runs out at 700, so the leftover is the newer.
    clock.advance(std::chrono::seconds(100));
    auto answer = run(http->send(renewal));
    ASSERT_EQ(answer.status, 200);
    auto renewed = BackendSession::fromJson(json::parse(answer.body), clock.wallNow());
    auto item = sessionFile();
    // The client must find leftovers by this name: beside the item, starting with .tmp- and the
    // item's file name, then a suffix that can be anything.
    auto leftover = [&](const std::string& suffix) {
        return item.parent_path() / (".tmp-" + item.filename().string() + "." + suffix);
    };
    auto whole = json::toText(renewed.toJson());
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before the next client looks at it.
    auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
    write(leftover("a1"), whole);
    write(leftover("b2"), whole.substr(0, whole.size() / 2));  // torn: a later crash mid-write

    client = makeClient();
    backend.clearRequests();
    auto session = run(client->session());
    EXPECT_EQ(session.refreshToken, renewed.refreshToken);
    // The leftover is used as it is. A request here would mean the client had tried to renew
    // instead of taking the session already written.
    EXPECT_TRUE(requestsTo("/auth/v1/token").empty());
    // The bytes equal the leftover's, and both temporary files are gone, the torn one too: half a
    // JSON text must neither be taken nor stop the whole one from being taken.
    EXPECT_EQ(savedBytes(), whole);
    EXPECT_FALSE(fs::exists(leftover("a1")));
    EXPECT_FALSE(fs::exists(leftover("b2")));

    // A leftover older than the saved session is no renewal of it.
    auto saved = savedBytes();
    // Whole and readable this time, but holding the session from before the renewal. Taking it
    // would bring back the used-up refresh token, so being well formed is not enough; it is
    // deleted and the item stays.
    write(leftover("c3"), json::toText(first.toJson()));
    client = makeClient();
    EXPECT_EQ(run(client->session()).refreshToken, renewed.refreshToken);
    EXPECT_EQ(savedBytes(), saved);
    EXPECT_FALSE(fs::exists(leftover("c3")));
}

TEST_F(BackendClientTest, ARenewedSessionTheKeychainRefusesIsKeptInUseAndSavedLater) {
    // A keychain in memory whose writes can be made to fail while its reads go on working, which
    // the file-backed one of the fixture is not asked to do here.
    MemoryKeychain memory;
    BackendClient::Config config;
    config.projectUrl = client->projectURL();
    config.anonKey = backend.anonKey();
    backend.setAccessTokenLifetime(std::chrono::seconds(600));
    backend.createUser("ada@example.com", "pw-123456");
    auto full = std::make_unique<BackendClient>(config, memory, *http, clock, io.get_executor());
    auto first = run(full->signIn("ada@example.com", "pw-123456"));

    // The disk is full when the renewal's answer comes.
    memory.setFailWrites(true);
    clock.advance(std::chrono::seconds(700));
    // A failed save does not fail the read. The old refresh token is used up by now, so the
    // renewed session in memory is the one copy that still works, and reporting an error would
    // lose it.
    auto renewed = run(full->session());
    EXPECT_NE(renewed.refreshToken, first.refreshToken);
    // Confirms that the write really failed: the keychain still holds text without the new refresh
    // token.
    EXPECT_EQ(asText(*memory.read("com.bexil.macos.backend", "session")).find(renewed.refreshToken), std::string::npos);

    // The next renewal goes with the new refresh token, not the used one.
    clock.advance(std::chrono::seconds(700));
    auto again = run(full->session());
    EXPECT_NE(again.refreshToken, renewed.refreshToken);
    auto tokens = requestsTo("/auth/v1/token");
    // The password sign-in, then two renewals. Index 2 is the second renewal, and its body must
    // carry the token that exists only in memory.
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(json::parse(tokens[2].body), (boost::json::object{{"refresh_token", renewed.refreshToken}}));

    // Once the disk has room, the next read saves it, and a restart finds it.
    memory.setFailWrites(false);
    // No time has passed since the last renewal, so this read sends nothing and returns the same
    // access token; its effect is the save that was still owed.
    EXPECT_EQ(run(full->session()).accessToken, again.accessToken);
    BackendClient restarted(config, memory, *http, clock, io.get_executor());
    EXPECT_EQ(run(restarted.session()).accessToken, again.accessToken);
}

TEST_F(BackendClientTest, SignOutEndsThisSessionAndLaterRequestsGoAsAnonymous) {
    auto session = signedIn();
    run(client->select("profiles", {}));
    EXPECT_EQ(requestsTo("/rest/v1/profiles").back().headers["authorization"], "Bearer " + session.accessToken);

    run(client->signOut());
    auto logout = requestsTo("/auth/v1/logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].method, "POST");
    // Local scope limits the logout to this session of the user.
    EXPECT_EQ(logout[0].query, "scope=local");
    EXPECT_EQ(logout[0].headers["authorization"], "Bearer " + session.accessToken);
    EXPECT_FALSE(fs::exists(sessionFile()));
    // The token is dead on the backend as well, not merely forgotten by the client.
    EXPECT_FALSE(backend.userIdForToken(session.accessToken));
    EXPECT_BACKEND_ERROR(run(client->session()), Kind::sessionMissing);

    // Without a session a table request does not fail; it falls back to the anonymous key as
    // bearer.
    run(client->select("profiles", {}));
    EXPECT_EQ(requestsTo("/rest/v1/profiles").back().headers["authorization"], "Bearer standin-anon-key");
    EXPECT_EQ(requestsTo("/rest/v1/profiles").back().headers["apikey"], "standin-anon-key");
    // Signing out with nobody signed in does nothing.
    run(client->signOut());
    EXPECT_EQ(requestsTo("/auth/v1/logout").size(), 1u);
}

// The saved session is removed only once the backend has accepted the logout. After a 500 it stays
// as it was, and the user is still signed in.
TEST_F(BackendClientTest, FailedSignOutKeepsTheSession) {
    signedIn();
    auto saved = savedBytes();
    backend.injectFault({.pathPrefix = "/auth/v1/logout", .status = 500});
    EXPECT_BACKEND_ERROR(run(client->signOut()), Kind::api);
    EXPECT_EQ(savedBytes(), saved);
}

// Unlike a renewal, a sign-in that cannot be saved fails as a whole: nothing is kept in memory
// either, so session() afterwards reports that there is none.
TEST_F(BackendClientTest, AKeychainThatRefusesTheSessionFailsTheSignIn) {
    MemoryKeychain memory;
    memory.setFailWrites(true);
    BackendClient::Config config;
    config.projectUrl = client->projectURL();
    config.anonKey = backend.anonKey();
    BackendClient refused(config, memory, *http, clock, io.get_executor());
    backend.createUser("ada@example.com", "pw-123456");
    EXPECT_BACKEND_ERROR(run(refused.signIn("ada@example.com", "pw-123456")), Kind::storage);
    EXPECT_EQ(memory.itemCount(), 0u);
    EXPECT_BACKEND_ERROR(run(refused.session()), Kind::sessionMissing);
}

TEST_F(BackendClientTest, ADamagedOrUnreadableSessionItemIsReportedAndKept) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string message;
    };
    // The folder case has to stay last, because the checks after the loop expect the folder to be
    // in place still.
    const std::vector<Case> cases = {
        {"not JSON", [&] { keychain->store("com.bexil.macos.backend", "session", asBytes("{\"access_tok")); },
         "The saved session could not be read: the keychain item holds no session"},
        {"JSON of something else",
         [&] { keychain->store("com.bexil.macos.backend", "session", asBytes(R"({"access_token":1})")); },
         "The saved session could not be read: the keychain item holds no session"},
        {"an expiry past what a time holds",
         [&] {
             // Complete JSON with the expected fields, so it is the expiry alone that makes this
             // item unreadable. It must be refused with the same message as the others and not
             // wrap round into some other time.
             keychain->store("com.bexil.macos.backend", "session",
                             asBytes(R"({"access_token":"a","refresh_token":"r","expires_at":17698150902,)"
                                     R"("user":{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}})"));
         },
         "The saved session could not be read: the keychain item holds no session"},
        {"a folder", [&] { fs::create_directories(sessionFile() / "x"); },
         "The saved session could not be read: The keychain item " + sessionFile().string() +
             " is a folder, not a file"},
    };
    backend.createUser("ada@example.com", "pw-123456");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all and not remove, since an item may be a folder with contents; the next damage
        // starts from nothing.
        fs::remove_all(sessionFile());
        c.damage();
        // A folder has no bytes to compare, so an empty string marks that case for the check at
        // the end of the round.
        auto damaged = fs::is_directory(sessionFile()) ? std::string() : savedBytes();
        // Made after the damage, so the client has no session in memory and must read the item as
        // it now is.
        client = makeClient();
        auto error = EXPECT_BACKEND_ERROR(run(client->session()), Kind::storage);
        if (error) {
            EXPECT_EQ(error->what(), c.message);
        }
        // savedSession() must tell damage from absence: it returns empty when there is no item,
        // but throws when there is one it cannot read.
        try {
            client->savedSession();
            ADD_FAILURE() << "savedSession() reported nothing";
        } catch (const BackendError& e) {
            EXPECT_EQ(e.kind(), Kind::storage);
        }
        // Without a readable session there is no token to end, so signOut() reports the storage
        // error and sends no logout.
        EXPECT_BACKEND_ERROR(run(client->signOut()), Kind::storage);
        EXPECT_TRUE(requestsTo("/auth/v1/logout").empty());
        // Requests still go out, as the anonymous role.
        run(client->select("profiles", {}));
        EXPECT_EQ(requestsTo("/rest/v1/profiles").back().headers["authorization"], "Bearer standin-anon-key");
        // Nothing was removed on the way.
        if (damaged.empty()) {
            EXPECT_TRUE(fs::exists(sessionFile() / "x"));
        } else {
            EXPECT_EQ(savedBytes(), damaged);
        }
    }
    // A new sign-in replaces damaged data, never a folder.
    EXPECT_BACKEND_ERROR(run(client->signIn("ada@example.com", "pw-123456")), Kind::storage);
    // The sign-in failed on the folder left by the last case, and its contents are still there.
    EXPECT_TRUE(fs::exists(sessionFile() / "x"));
    fs::remove_all(sessionFile());
    // Plain damaged data is different: a sign-in does not need the old item, so it may overwrite
    // it.
    keychain->store("com.bexil.macos.backend", "session", asBytes("garbage"));
    client = makeClient();
    auto session = run(client->signIn("ada@example.com", "pw-123456"));
    EXPECT_EQ(run(client->session()).accessToken, session.accessToken);
}

TEST_F(BackendClientTest, WebSignInExchangesTheCallbackOfTheSignInInProgress) {
    auto url = client->webSignInURL("github");
    EXPECT_EQ(url.path(), "/auth/v1/authorize");
    // The params view gives decoded values, so redirect_to comes out as a complete URL that can be
    // parsed once more to reach the state inside it.
    auto params = url.params();
    EXPECT_EQ((*params.find("provider")).value, "github");
    std::string redirectText = (*params.find("redirect_to")).value;
    auto redirect = boost::urls::parse_uri(redirectText);
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->scheme(), "com.bexil.macos");
    EXPECT_EQ(redirect->host(), "login-callback");
    EXPECT_EQ((*redirect->params().find("state")).value.size(), 43u);
    EXPECT_EQ((*params.find("code_challenge_method")).value, "s256");
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, base64url without padding
    // needs 43 characters.
    EXPECT_EQ((*params.find("code_challenge")).value.size(), 43u);

    auto callback = followAuthorizePage(url);
    EXPECT_EQ(callback.rfind("com.bexil.macos://login-callback?state=", 0), 0u);
    auto session = run(client->exchangeCallbackURL(callback));
    EXPECT_TRUE(session.user.email);
    EXPECT_EQ(run(client->session()).accessToken, session.accessToken);
    auto exchange = requestsTo("/auth/v1/token");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(exchange[0].query, "grant_type=pkce");
    // Nothing of the sign-in is written down.
    EXPECT_FALSE(keychain->read("com.bexil.macos.backend", "pkce-code-verifier"));
}

// A link is taken only by the sign-in this process has in progress: none
// other, no later one, and only once.
TEST_F(BackendClientTest, ACallbackWithoutItsSignInInProgressIsRefused) {
    // The function brings about the situation and returns the link to try. It is called inside the
    // loop, not while the table is built, so the cases do not disturb each other.
    struct Case {
        const char* name;
        std::function<std::string()> callback;  // after whatever the case does
    };
    // Captures by reference, so it uses whichever client is current when called; the restart case
    // replaces that client for the cases after it.
    auto started = [&] { return followAuthorizePage(client->webSignInURL("github")); };
    const std::vector<Case> cases = {
        {"after a restart",
         [&] {
             auto link = started();
             client = makeClient();
             return link;
         }},
        {"with another state",
         [&] {
             auto link = started();
             // 6 is the length of "state=", so `at` is the first character of the value. The swap
             // on the next line always changes it: A becomes B, anything else becomes A.
             auto at = link.find("state=") + 6;
             link[at] = link[at] == 'A' ? 'B' : 'A';
             return link;
         }},
        {"without a state",
         [&] {
             auto link = started();
             auto at = link.find("state=");
             // Cuts from "state=" through the following ampersand: "?state=S&code=C" becomes
             // "?code=C". The code stays valid, so only the missing state can be the reason for
             // the refusal.
             return link.substr(0, at) + link.substr(link.find('&', at) + 1);
         }},
        {"too late",
         [&] {
             auto link = started();
             clock.advance(std::chrono::minutes(16));
             return link;
         }},
        {"cancelled",
         [&] {
             auto link = started();
             client->cancelWebSignIn();
             return link;
         }},
        {"replaced by a password sign-in",
         [&] {
             auto link = started();
             backend.createUser("ada@example.com", "pw-123456");
             run(client->signIn("ada@example.com", "pw-123456"));
             // Signed out again, so that the refusal comes from the sign-in having been replaced
             // and not from another account being signed in; the loop also expects no session at
             // the end.
             run(client->signOut());
             return link;
         }},
        {"a second time",
         [&] {
             auto link = started();
             run(client->exchangeCallbackURL(link));
             run(client->signOut());
             return link;
         }},
        {"of an older sign-in",
         [&] {
             auto link = started();
             // The new URL is not used. Starting a second sign-in is enough to make the first
             // one's link worthless.
             client->webSignInURL("github");
             return link;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = c.callback();
        // Counted after the callback has run, because some cases sign in themselves and add token
        // requests. From here the number must not grow: the client refuses the link without
        // offering its code to the backend.
        auto exchanges = requestsTo("/auth/v1/token").size();
        auto error = EXPECT_BACKEND_ERROR(run(client->exchangeCallbackURL(link)), Kind::invalidCallback);
        if (error) {
            EXPECT_EQ(std::string(error->what()), "No sign-in is waiting for this callback.");
        }
        EXPECT_EQ(requestsTo("/auth/v1/token").size(), exchanges);
        EXPECT_BACKEND_ERROR(run(client->session()), Kind::sessionMissing);
    }
}

TEST_F(BackendClientTest, ACallbackForAnotherAccountNeverReplacesTheSignedInOne) {
    auto ada = signedIn();
    auto saved = savedBytes();
    // The authorize page signs in a different user than the one signedIn() made, so the callback
    // is genuine and its state matches; the account is what makes it fail.
    auto link = followAuthorizePage(client->webSignInURL("github"));
    auto error = EXPECT_BACKEND_ERROR(run(client->exchangeCallbackURL(link)), Kind::invalidCallback);
    if (error) {
        EXPECT_EQ(std::string(error->what()),
                  "This sign-in is for another account than the one signed in. Sign out first to switch accounts.");
    }
    EXPECT_EQ(savedBytes(), saved);
    EXPECT_EQ(run(client->session()).user.id, ada.user.id);
}

TEST_F(BackendClientTest, ACallbackWithoutCodeFailsAndKeepsTheSavedSession) {
    signedIn();
    auto saved = savedBytes();
    struct Case {
        std::string query, message;
    };
    // The state is right in all three, so each gets as far as the missing code. The error may
    // arrive in the query or in the fragment, and its description is shown decoded: both "+" and
    // "%20" become spaces.
    std::vector<Case> cases = {
        {"", "The callback URL carries no authorization code."},
        {"&error=access_denied&error_description=User+denied+access", "User denied access"},
        {"#error=server_error&error_description=Try%20again", "Try again"},
    };
    for (auto& c : cases) {
        // A new sign-in for each case, since a link must carry the state of the one in progress.
        // The authorize page is skipped and the link is put together by hand.
        auto url = client->webSignInURL("apple");
        auto state = std::string(
            (*boost::urls::parse_uri((*url.params().find("redirect_to")).value)->params().find("state")).value);
        auto link = "com.bexil.macos://login-callback?state=" + state + c.query;
        auto error = EXPECT_BACKEND_ERROR(run(client->exchangeCallbackURL(link)), Kind::invalidCallback);
        if (error) {
            EXPECT_EQ(std::string(error->what()), c.message) << link;
        }
    }
    EXPECT_EQ(savedBytes(), saved);
}

TEST_F(BackendClientTest, UserForTokenAndMetadataUpdate) {
    auto session = signedIn();
    auto user = run(client->userForToken(session.accessToken));
    EXPECT_EQ(user.id, session.user.id);
    // An explicit token is checked by the backend itself; being signed in does not help a token
    // that it does not know.
    EXPECT_BACKEND_ERROR(run(client->userForToken("not-a-token")), Kind::api);

    auto updated = run(client->updateUser(boost::json::object{{"full_name", "Ada Lovelace"}}));
    EXPECT_EQ(updated.userMetadata["full_name"], "Ada Lovelace");
    auto put = requestsTo("/auth/v1/user").back();
    EXPECT_EQ(put.method, "PUT");
    // The caller passes the bare fields, and the client wraps them in "data" for the request.
    EXPECT_EQ(json::parse(put.body), (boost::json::object{{"data", {{"full_name", "Ada Lovelace"}}}}));
    // The saved session carries the new metadata.
    client = makeClient();
    EXPECT_EQ(run(client->session()).user.userMetadata["full_name"], "Ada Lovelace");
}

TEST_F(BackendClientTest, TableRequestsCarryMethodQueryHeadersAndBody) {
    auto session = signedIn();
    auto bearer = "Bearer " + session.accessToken;
    auto workspace = randomUuid();
    AgentTask task;
    task.id = randomUuid();
    task.userId = session.user.id;
    task.workspaceId = workspace;
    task.tabId = "tab-1";
    task.description = "write tests";
    task.createdAt = task.updatedAt = clock.wallNow();

    // Asks for the written row back, and as a single row: the second value is what turns the
    // accept header into the object form, so the answer is one object that decodeRow() can take
    // and not an array.
    WriteOptions back{Returning::representation, true};
    auto inserted = run(client->insert("agent_tasks", task.toJson(), back));
    EXPECT_EQ(BackendClient::decodeRow<AgentTask>(inserted).id, task.id);
    auto insert = requestsTo("/rest/v1/agent_tasks").back();
    EXPECT_EQ(insert.method, "POST");
    EXPECT_EQ(insert.query, "select=*");
    EXPECT_EQ(insert.headers["prefer"], "return=representation");
    EXPECT_EQ(insert.headers["accept"], "application/vnd.pgrst.object+json");
    EXPECT_EQ(insert.headers["content-type"], "application/json");
    EXPECT_EQ(insert.headers["authorization"], bearer);
    EXPECT_EQ(json::parse(insert.body), task.toJson());

    SelectQuery query;
    query.filters.push_back(Filter::eq("workspace_id", uuidUpper(workspace)));
    query.filters.push_back(Filter::in("status", {"running", "waiting"}));
    query.order.push_back({"created_at", false});
    query.limit = 50;
    auto rows = run(client->selectRows<AgentTask>("agent_tasks", query));
    ASSERT_EQ(rows.size(), 1u);
    auto select = requestsTo("/rest/v1/agent_tasks").back();
    EXPECT_EQ(select.method, "GET");
    // Filters keep the order in which they were added, after the select and before order and
    // limit; `false` in the order entry gives "desc".
    EXPECT_EQ(select.query, "select=*&workspace_id=eq." + uuidUpper(workspace) +
                                "&status=in.(running,waiting)&order=created_at.desc&limit=50");
    EXPECT_EQ(select.headers["accept"], "application/json");

    run(client->update("agent_tasks", boost::json::object{{"status", "completed"}},
                       {Filter::eq("id", uuidUpper(task.id))}));
    auto update = requestsTo("/rest/v1/agent_tasks").back();
    EXPECT_EQ(update.method, "PATCH");
    EXPECT_EQ(update.query, "id=eq." + uuidUpper(task.id));
    // Without options a write asks for nothing back.
    EXPECT_EQ(update.headers["prefer"], "return=minimal");
    EXPECT_EQ(json::parse(update.body), (boost::json::object{{"status", "completed"}}));
    // Looks into the backend's own table, so the filter is shown to have matched and not just to
    // have been spelled as expected.
    EXPECT_EQ(backend.rows("agent_tasks")[0].as_object()["status"], "completed");

    boost::json::object profile{{"id", uuidUpper(session.user.id)}, {"email", "ada@example.com"}};
    run(client->upsert("profiles", profile, back));
    auto upsert = requestsTo("/rest/v1/profiles").back();
    EXPECT_EQ(upsert.method, "POST");
    // An upsert is a POST like an insert; the merge-duplicates preference is what makes an
    // existing row be updated, and it is joined with the return preference in one header.
    EXPECT_EQ(upsert.headers["prefer"], "resolution=merge-duplicates,return=representation");

    run(client->deleteRows("agent_tasks", {Filter::in("status", {"completed", "error"}),
                                           Filter::lt("updated_at", "2100-01-01T00:00:00Z")}));
    auto del = requestsTo("/rest/v1/agent_tasks").back();
    EXPECT_EQ(del.method, "DELETE");
    // Both conditions must hold. The task was set to completed above and was updated long before
    // 2100, so it is deleted and the table ends up empty.
    EXPECT_EQ(del.query, "status=in.(completed,error)&updated_at=lt.2100-01-01T00:00:00Z");
    EXPECT_TRUE(backend.rows("agent_tasks").empty());
}

TEST_F(BackendClientTest, AHostileFilterValueReachesTheBackendAsOneValue) {
    auto session = signedIn();
    // Mixes characters that mean something in a query string with those that mean something in a
    // list of values. The "%2C" must arrive as three characters and not be decoded into a comma.
    std::string hostile = "a&status=eq.x,b)\"\\ \n+%2C#frag";
    // The two short values are decoys. If the ampersand were sent bare, the filter would shrink to
    // tab_id=eq.a and find the row "a" instead of the right one.
    for (auto tab : {hostile, std::string("a"), std::string("b)")}) {
        AgentTask task;
        task.id = randomUuid();
        task.userId = session.user.id;
        task.workspaceId = randomUuid();
        task.tabId = tab;
        task.description = "d";
        task.createdAt = task.updatedAt = clock.wallNow();
        run(client->insert("agent_tasks", task.toJson()));
    }
    SelectQuery byEq;
    byEq.filters.push_back(Filter::eq("tab_id", hostile));
    auto rows = run(client->selectRows<AgentTask>("agent_tasks", byEq));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tabId, hostile);

    SelectQuery byIn;
    byIn.filters.push_back(Filter::in("tab_id", {hostile, "b)"}));
    rows = run(client->selectRows<AgentTask>("agent_tasks", byIn));
    // A set, because the query asks for no order. The result must leave out "a", which would turn
    // up if the long value were split.
    std::set<std::string> tabs;
    for (auto& r : rows) tabs.insert(r.tabId);
    EXPECT_EQ(tabs, (std::set<std::string>{hostile, "b)"}));
}

TEST_F(BackendClientTest, ProceduresAndFunctionsGoAsTheSignedInUser) {
    auto session = signedIn();
    boost::json::object machine{{"hostname", "mac"}, {"status", "online"}};
    // The single-row option again, so that the id can be read from an object directly.
    auto row = run(client->insert("machines", machine, WriteOptions{Returning::representation, true}));
    auto machineId = std::string(row.as_object()["id"].as_string());
    auto pairing = run(client->rpc("create_machine_pairing", boost::json::object{{"p_machine_id", machineId}}));
    EXPECT_TRUE(pairing.as_object().contains("pairing_token"));
    auto rpc = requestsTo("/rest/v1/rpc/create_machine_pairing").back();
    EXPECT_EQ(rpc.method, "POST");
    EXPECT_EQ(rpc.headers["authorization"], "Bearer " + session.accessToken);
    EXPECT_EQ(json::parse(rpc.body), (boost::json::object{{"p_machine_id", machineId}}));

    // The function answers with an error, but the request is recorded all the same, so its headers
    // can be checked below.
    backend.injectFault({.pathPrefix = "/functions/v1/send-email", .status = 500, .remaining = 1});
    auto error = EXPECT_BACKEND_ERROR(
        run(client->invokeFunction("send-email", boost::json::object{{"email_type", "welcome"}})), Kind::api);
    if (error) {
        EXPECT_EQ(error->status(), 500);
    }
    auto call = requestsTo("/functions/v1/send-email").back();
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.headers["authorization"], "Bearer " + session.accessToken);
    EXPECT_EQ(call.headers["apikey"], "standin-anon-key");
}

TEST_F(BackendClientTest, ErrorAnswersAndUnreadableBodiesAreTypedErrors) {
    signedIn();
    backend.injectFault({.pathPrefix = "/rest/v1/profiles", .status = 503, .remaining = 1});
    auto error = EXPECT_BACKEND_ERROR(run(client->select("profiles", {})), Kind::api);
    if (error) {
        EXPECT_EQ(error->status(), 503);
        // The message is taken from the body of the backend's answer, not made up from the status.
        EXPECT_STREQ(error->what(), "injected fault");
    }
    // The status is fine here and the body is not, which is why the kind changes from api to
    // decoding.
    backend.injectFault({.pathPrefix = "/rest/v1/profiles", .malformedBody = true, .remaining = 1});
    EXPECT_BACKEND_ERROR(run(client->select("profiles", {})), Kind::decoding);

    // A single-row read that finds nothing is recognisable.
    SelectQuery single;
    // No profile was inserted in this test, so asking for exactly one row is answered with an
    // error. isNoRows() lets a caller treat that as "not there" while other api errors, like the
    // unknown table below, stay errors.
    single.single = true;
    error = EXPECT_BACKEND_ERROR(run(client->select("profiles", single)), Kind::api);
    if (error) {
        EXPECT_TRUE(BackendClient::isNoRows(*error));
    }

    auto unknown = EXPECT_BACKEND_ERROR(run(client->select("no_such_table", {})), Kind::api);
    if (unknown) {
        EXPECT_FALSE(BackendClient::isNoRows(*unknown));
    }
}

TEST_F(BackendClientTest, ARowWithABadTimestampFailsToDecode) {
    auto session = signedIn();
    boost::json::object row{{"id", uuidUpper(randomUuid())},
                            {"user_id", uuidUpper(session.user.id)},
                            {"workspace_id", uuidUpper(randomUuid())},
                            {"tab_id", "t"},
                            {"description", "d"},
                            {"status", "running"},
                            {"created_at", "yesterday"},
                            {"updated_at", "2026-01-31T09:15:02.123"}};
    // Decoding is static and needs no request. One unreadable field fails the whole call, and the
    // message quotes the offending text.
    auto error = EXPECT_BACKEND_ERROR(BackendClient::decodeRows<AgentTask>(boost::json::array{row}), Kind::decoding);
    if (error) {
        EXPECT_STREQ(error->what(), "Invalid date format: yesterday");
    }
}

TEST_F(BackendClientTest, AClosedPortIsANetworkError) {
    // Noted before the stop, so that the backend can be started again on the same port at the end.
    auto port = backend.port();
    backend.stop();
    auto error = EXPECT_BACKEND_ERROR(run(client->signIn("a@example.com", "pw")), Kind::network);
    if (error) {
        EXPECT_NE(std::string(error->what()).find("Could not connect to the server"), std::string::npos);
    }
    backend.start(port);
}

TEST_F(BackendClientTest, RedirectUrlIsTheLoginCallback) {
    EXPECT_EQ(BackendClient::authRedirectURL().buffer(), "com.bexil.macos://login-callback");
    // Same address on both calls: the function returns a reference to one lasting object, so a
    // caller may keep the reference.
    EXPECT_EQ(&BackendClient::authRedirectURL(), &BackendClient::authRedirectURL());
}

}  // namespace
}  // namespace bexil
