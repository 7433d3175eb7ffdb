/*
 * Talks to the auth, table and function endpoints of one backend project over HTTP and keeps the
 * signed-in session in the keychain, with a copy in memory. Requests made for the user take their
 * token from current(), which returns the cached session or renews it on a strand, where
 * concurrent callers share one request. A mutex guards the cached session and the pending web
 * sign-in, and it is not held across a co_await. A web sign-in has two halves: newSignIn() makes
 * the verifier and state, and exchangeCallbackURL() uses them up. Transport, keychain and decoding
 * failures are turned into BackendError, whose kind decides what happens next.
 */
#include "shared/account/BackendClient.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <openssl/rand.h>

#include "shared/util/Base64.hpp"
#include "shared/util/OnceValue.hpp"
#include "shared/util/RunOn.hpp"
#include "shared/util/Sha256.hpp"

namespace bexil {
namespace asio = boost::asio;
using Kind = BackendError::Kind;

namespace {

// The keychain item is found by this name under config.keychainService, so changing it leaves
// sessions already saved unread.
constexpr std::string_view kSessionAccount = "session";
// Where an earlier version kept the verifier; only ever removed now.
constexpr std::string_view kVerifierAccount = "pkce-code-verifier";
// How long a web sign-in or a sign-up's confirmation waits for its callback.
constexpr std::chrono::minutes kSignInLifetime{15};

// The URL alphabet of Base64 without padding, so the text needs no escaping in a query. 32 bytes
// give 44 Base64 characters, the last one '=', and so 43 here.
std::string base64Url(ByteView bytes) {
    auto text = base64Encode(bytes);
    for (auto& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Redirects count as failures too: a 302 that reaches this test ends in apiError().
bool isSuccess(int status) { return status >= 200 && status < 300; }

// The auth service's own word that the session no longer exists: only then
// is the saved one let go. Any other refusal (a proxy's 401, a validation
// error, a rate limit) leaves it for the next renewal.
bool saysSessionIsGone(const BackendError& error) {
    // Compared with the code, not the message. A match makes refreshNow() delete the saved
    // session, so a code that can also mean a passing condition does not belong here.
    static constexpr std::string_view kGone[] = {"refresh_token_not_found", "refresh_token_already_used",
                                                 "session_not_found",       "session_expired",
                                                 "user_not_found",          "user_banned"};
    for (auto code : kGone)
        if (error.code() == code) return true;
    return false;
}

// A missing key and a value that is no string both give empty text, so a numeric "code": 400 lets
// apiError() go on to its next key.
std::string stringAt(const boost::json::object& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it != obj.end() && it->value().is_string()) return std::string(it->value().get_string());
    return {};
}

// The auth service writes "msg" or "error_description", the table service
// "message"; older auth answers carry only "error".
BackendError apiError(const HttpResponse& response) {
    // Builds an error from whatever the server sent. A body that is no JSON object, such as a
    // proxy's HTML page, leaves the texts empty and the message falls back to the status.
    std::string message, code, details;
    boost::system::error_code ec;
    auto value = boost::json::parse(response.body, ec);
    if (!ec && value.is_object()) {
        auto& obj = value.get_object();
        for (auto key : {"msg", "error_description", "message"}) {
            message = stringAt(obj, key);
            if (!message.empty()) break;
        }
        // "error" serves as the last resort for code and message alike.
        // {"error":"invalid_grant","error_description":"Bad login"} gives the code "invalid_grant"
        // and the message "Bad login"; with "error" alone, both become "invalid_grant".
        code = stringAt(obj, "error_code");
        if (code.empty()) code = stringAt(obj, "code");
        if (code.empty()) code = stringAt(obj, "error");
        if (message.empty()) message = stringAt(obj, "error");
        details = stringAt(obj, "details");
    }
    if (message.empty()) message = "The server answered with status " + std::to_string(response.status) + ".";
    return BackendError(Kind::api, message, response.status, code, details);
}

boost::json::value parseBody(const HttpResponse& response) {
    // Writes that ask for return=minimal succeed without a body; their callers get a JSON null,
    // not a decoding error.
    if (response.body.empty()) return nullptr;
    boost::system::error_code ec;
    auto value = boost::json::parse(response.body, ec);
    if (ec) throw BackendError(Kind::decoding, "The server's answer could not be read: " + ec.message() + ".");
    return value;
}

}  // namespace

// The state behind the client, held by shared pointer so that a running operation can outlast the
// BackendClient. The keychain, HTTP client and clock are plain references and must therefore
// outlive the last such operation, not just the client.
struct BackendClient::Impl : std::enable_shared_from_this<Impl> {
    Impl(Config c, Keychain& k, HttpClient& h, Clock& cl, asio::any_io_executor ex)
        : config(std::move(c)), keychain(k), http(h), clock(cl), strand(asio::make_strand(std::move(ex))) {}

    Config config;
    Keychain& keychain;
    HttpClient& http;
    Clock& clock;
    // Serialises renew(), so that looking for a flight and starting one cannot interleave with
    // another caller.
    asio::strand<asio::any_io_executor> strand;

    // Guards loaded, cached, cachedUnsaved and pending, which are reached from callers' executors
    // as well as from the strand. It is not recursive: methods ending in Locked expect it held and
    // must not call store(), takeSignIn() or dropSignIn().
    std::mutex mutex;
    // True once cached can be relied on: an empty cached then means signed out. It stays false
    // after a failed read, so the next call tries the keychain again.
    bool loaded = false;
    std::optional<BackendSession> cached;
    // A renewed session the keychain refused: it is the one in use, and
    // every later read tries to save it again.
    bool cachedUnsaved = false;
    // The web sign-in this process has in progress: its PKCE verifier and
    // the state its callback must carry. Kept in memory only, for a short
    // while: a link that comes later, or to another process, is no callback
    // of ours.
    struct PendingSignIn {
        std::string verifier;
        std::string state;
        // A reading of clock.now(), not of the wall clock used for session expiry; takeSignIn()
        // must compare it with the same clock.
        Clock::TimePoint expires;
    };

    std::optional<PendingSignIn> pending;

    // The renewal in flight; touched on the strand only.
    struct Flight {
        // The timer is set to the end of time and serves as a signal: waiters sleep on it until
        // renew() cancels it, which wakes them together.
        explicit Flight(asio::any_io_executor ex) : gate(std::move(ex), asio::steady_timer::time_point::max()) {}
        asio::steady_timer gate;
        std::optional<BackendSession> result;
        std::exception_ptr error;
    };
    // Set exactly while a renewal runs. Waiters keep their own pointer, so they can still read the
    // outcome after this one is reset.
    std::shared_ptr<Flight> flight;

    // --- storage (mutex held) ---

    void loadLocked() {
        // After the first successful load the keychain is not read again; later calls at most
        // retry a save that was refused.
        if (loaded) {
            if (cachedUnsaved) saveUnsavedLocked();
            return;
        }
        std::optional<Bytes> data;
        try {
            data = keychain.read(config.keychainService, kSessionAccount);
        } catch (const KeychainError& e) {
            throw BackendError(Kind::storage, std::string("The saved session could not be read: ") + e.what());
        }
        // Looked at before the missing and the damaged case, because a usable leftover can stand
        // in for either. keepRenewedLocked() has by then filled the cache, even if the save
        // failed.
        if (auto leftover = takeLeftoverLocked(data)) {
            cached = std::move(leftover);
            loaded = true;
            return;
        }
        if (!data) {
            loaded = true;
            return;
        }
        // A damaged item is reported, not taken for "signed out": the user
        // decides whether a new sign-in replaces it.
        boost::system::error_code ec;
        auto value = boost::json::parse(asText(*data), ec);
        // Broken JSON and JSON of the wrong shape are led into the same handler. As loaded stays
        // false, each later load reports the damage again until storeLocked() replaces the item,
        // which a password sign-in does without loading first.
        try {
            if (ec) throw DecodingError(ec.message());
            cached = BackendSession::fromJson(value, clock.wallNow());
        } catch (const DecodingError&) {
            throw BackendError(Kind::storage,
                               "The saved session could not be read: the keychain item holds no session");
        }
        loaded = true;
    }

    // A renewal the process did not live to finish may have left the new
    // session beside the item: the saved refresh token is then used up, and
    // only that one works. A whole session that lasts longer than the saved
    // one is taken and saved; every leftover goes.
    std::optional<BackendSession> takeLeftoverLocked(const std::optional<Bytes>& saved) {
        std::vector<Bytes> found;
        try {
            // If the leftovers cannot be listed, loading goes on with the saved item as though
            // there were none.
            found = keychain.leftovers(config.keychainService, kSessionAccount);
        } catch (const KeychainError&) {
            return std::nullopt;
        }
        if (found.empty()) return std::nullopt;
        std::optional<BackendSession> savedSession;
        // A damaged saved item gives no session here, so it sets no expiry or user for the
        // candidates to be measured against.
        if (saved) savedSession = parseSession(*saved);
        std::optional<BackendSession> best;
        for (const auto& data : found) {
            auto candidate = parseSession(data);
            // With a saved session that ends at 10:00 and leftovers ending at 09:30, 10:00 and
            // 11:00, the first two are skipped and the third is taken. An equal expiry is no gain,
            // so the saved one stays.
            if (!candidate || (savedSession && candidate->expiresAt <= savedSession->expiresAt)) continue;
            // A longer-lasting leftover of another user must not switch the account.
            if (savedSession && candidate->user.id != savedSession->user.id) continue;
            if (!best || candidate->expiresAt > best->expiresAt) best = std::move(candidate);
        }
        // Saving comes before discarding. If the keychain refuses the save, cachedUnsaved is set
        // and the leftovers stay, since they are then the copy that survives a restart.
        if (best) keepRenewedLocked(*best);
        try {
            if (!best || !cachedUnsaved) keychain.discardLeftovers(config.keychainService, kSessionAccount);
        } catch (const KeychainError&) {
            // Left for the next start, which looks at them again.
        }
        return best;
    }

    // Gives nothing for damaged data, where loadLocked() throws: one bad leftover should not hide
    // a good one.
    std::optional<BackendSession> parseSession(const Bytes& data) const {
        boost::system::error_code ec;
        auto value = boost::json::parse(asText(data), ec);
        if (ec) return std::nullopt;
        try {
            return BackendSession::fromJson(value, clock.wallNow());
        } catch (const DecodingError&) {
            return std::nullopt;
        }
    }

    // Writes the keychain first and memory after it. If the keychain refuses, the exception leaves
    // the cached session and its flags as they were.
    void storeLocked(const BackendSession& session) {
        auto text = json::toText(session.toJson());
        try {
            keychain.store(config.keychainService, kSessionAccount, asBytes(text));
        } catch (const KeychainError& e) {
            throw BackendError(Kind::storage, std::string("The session could not be saved: ") + e.what());
        }
        cached = session;
        cachedUnsaved = false;
        loaded = true;
    }

    // A renewal has used up the saved refresh token: the new session is the
    // only one left, so a keychain that refuses it (a full disk) must not
    // lose it. It is kept in memory and saved at the next chance.
    void keepRenewedLocked(const BackendSession& session) {
        // storeLocked() turns a KeychainError into a BackendError, which is why that type is
        // caught here.
        try {
            storeLocked(session);
        } catch (const BackendError&) {
            cached = session;
            cachedUnsaved = true;
            loaded = true;
        }
    }

    // Needs a filled cached. That holds because cachedUnsaved is set together with a session and
    // cleared when the session is removed.
    void saveUnsavedLocked() {
        try {
            storeLocked(*cached);
        } catch (const BackendError&) {
            // Still refused: the session stays in memory for the next try.
        }
    }

    // The keychain item goes first. If its removal fails, the session also stays in memory, so the
    // app does not show a sign-out that the next start would undo.
    void removeLocked() {
        try {
            keychain.remove(config.keychainService, kSessionAccount);
        } catch (const KeychainError& e) {
            throw BackendError(Kind::storage, std::string("The session could not be removed: ") + e.what());
        }
        cached.reset();
        cachedUnsaved = false;
        loaded = true;
    }

    void store(const BackendSession& session) {
        std::lock_guard lock(mutex);
        storeLocked(session);
    }

    // 32 random bytes as 43 characters, used for both the verifier and the state. A failing
    // generator must throw, because the buffer would otherwise hold no random data.
    static std::string randomText() {
        std::uint8_t random[32];
        if (RAND_bytes(random, sizeof random) != 1) throw BackendError(Kind::storage, "The random source failed.");
        return base64Url(ByteView(random, sizeof random));
    }

    // A fresh PKCE pair and state; the challenge goes out, the verifier
    // stays here. What an earlier version kept in the keychain goes.
    std::pair<std::string, std::string> newSignIn() {
        auto v = randomText();
        auto state = randomText();
        // The challenge is the hash of the verifier's text, not of the 32 bytes behind it, since
        // the text is what the exchange later sends for comparison.
        auto digest = sha256(asBytes(v));
        std::lock_guard lock(mutex);
        try {
            keychain.remove(config.keychainService, kVerifierAccount);
        } catch (const KeychainError&) {
            // An unreadable leftover is never read again either.
        }
        // Replaces a sign-in already waiting, so of two started in a row just the second can still
        // be finished.
        pending = PendingSignIn{v, state, clock.now() + kSignInLifetime};
        return {base64Url(digest), state};
    }

    // The verifier of the sign-in in progress whose state `state` is; the
    // sign-in ends with this call whatever the exchange then answers.
    std::optional<std::string> takeSignIn(const std::optional<std::string>& state) {
        std::lock_guard lock(mutex);
        // Taken out before the checks, so a wrong state or a late callback uses the sign-in up as
        // well. One started at 12:00:00 is accepted at 12:14:59 and refused at 12:15:00.
        auto taken = std::exchange(pending, std::nullopt);
        if (!taken || !state || *state != taken->state || clock.now() >= taken->expires) return std::nullopt;
        return taken->verifier;
    }

    void dropSignIn() {
        std::lock_guard lock(mutex);
        pending.reset();
    }

    // Works on a copy, which keeps the shared redirect URL free of state. set() replaces a "state"
    // parameter already there, where appending would leave two.
    static boost::urls::url withState(const boost::urls::url& redirect, const std::string& state) {
        boost::urls::url out = redirect;
        out.params().set("state", state);
        return out;
    }

    // --- requests ---

    boost::urls::url endpoint(std::initializer_list<std::string_view> segments, const std::string& query = {}) const {
        boost::urls::url url = config.projectUrl;
        url.remove_query();
        url.remove_fragment();
        auto path = url.segments();
        if (!path.empty() && path.back().empty()) path.pop_back();
        for (auto s : segments) path.push_back(s);
        if (!query.empty()) url.set_encoded_query(query);
        return url;
    }

    boost::urls::url endpointOf(const std::vector<std::string>& segments, const std::string& query) const {
        boost::urls::url url = endpoint({}, query);
        auto path = url.segments();
        for (auto& s : segments) path.push_back(s);
        return url;
    }

    // The project key goes out in every request; the bearer decides whose rights apply. Callers
    // pass the user's access token, or the project key again when they act for no user.
    HttpRequest request(std::string method, boost::urls::url url, const std::string& bearer) const {
        HttpRequest req;
        req.method = std::move(method);
        req.url = std::move(url);
        req.timeout = config.requestTimeout;
        req.headers.push_back({"apikey", config.anonKey});
        req.headers.push_back({"Authorization", "Bearer " + bearer});
        req.headers.push_back({"Accept", "application/json"});
        return req;
    }

    static void setJsonBody(HttpRequest& req, const boost::json::value& body) {
        req.body = json::toText(body);
        req.headers.push_back({"Content-Type", "application/json"});
    }

    // request() has already added an Accept header, so a plain push_back would send two of them.
    static void setHeader(HttpRequest& req, std::string_view name, std::string value) {
        for (auto& h : req.headers)
            if (h.name == name) {
                h.value = std::move(value);
                return;
            }
        req.headers.push_back({std::string(name), std::move(value)});
    }

    // Only a failed transport becomes an error here. An answer with status 500 returns normally,
    // and the caller must check it. refreshNow() relies on the network kind to know when to ask
    // again.
    asio::awaitable<HttpResponse> perform(HttpRequest req) {
        HttpResponse response;
        try {
            response = co_await http.send(std::move(req));
        } catch (const HttpError& e) {
            throw BackendError(Kind::network, e.what());
        }
        co_return response;
    }

    asio::awaitable<boost::json::value> authCall(std::string method, std::string_view path, std::string query,
                                                 std::optional<boost::json::value> body, std::string bearer) {
        auto req = request(std::move(method), endpoint({"auth", "v1", path}, query), bearer);
        // Without a body no Content-Type is sent either, as in the GET of userForToken().
        if (body) setJsonBody(req, *body);
        auto response = co_await perform(std::move(req));
        if (!isSuccess(response.status)) throw apiError(response);
        co_return parseBody(response);
    }

    BackendSession sessionFrom(const boost::json::value& value) const {
        try {
            return BackendSession::fromJson(value, clock.wallNow());
        } catch (const DecodingError& e) {
            throw BackendError(Kind::decoding, std::string("The session in the answer could not be read: ") + e.what());
        }
    }

    // --- session ---

    asio::awaitable<BackendSession> current() {
        {
            // The quick path: a session that is fresh enough is returned without going to the
            // strand. The lock ends with this block, because renew() takes the same mutex and
            // would otherwise block on it.
            std::lock_guard lock(mutex);
            loadLocked();
            if (!cached) throw BackendError(Kind::sessionMissing, "Auth session missing.");
            if (!cached->needsRefresh(clock.wallNow(), config.refreshMargin)) co_return *cached;
        }
        // renew() gets its own shared pointer, which keeps Impl alive while the work runs on the
        // strand.
        auto op1 = runOn(strand, renew(shared_from_this(), false));
        co_return co_await std::move(op1);
    }

    // Runs on the strand: joins the renewal in flight or starts one.
    static asio::awaitable<BackendSession> renew(std::shared_ptr<Impl> self, bool force) {
        // A forced renewal joins as well: a second request with the same refresh token would
        // compete with the first. The wait ends by cancellation, so its error code says nothing
        // and the outcome is read from the flight.
        if (auto f = self->flight) {
            boost::system::error_code ec;
            co_await f->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (f->error) std::rethrow_exception(f->error);
            co_return *f->result;
        }
        // Looks again now that it runs on the strand. If two callers both saw an old session and
        // the first renewal ended before the second caller got here, the second finds the new
        // session and sends nothing.
        if (!force) {
            std::lock_guard lock(self->mutex);
            self->loadLocked();
            if (self->cached && !self->cached->needsRefresh(self->clock.wallNow(), self->config.refreshMargin))
                co_return *self->cached;
        }
        // There is no suspension between the test for a flight and this assignment, so two callers
        // on the strand cannot both start one.
        auto f = std::make_shared<Flight>(self->strand);
        self->flight = f;
        try {
            f->result = co_await self->refreshNow();
        } catch (...) {
            // Kept for the waiters and thrown again below. If it left here directly, flight would
            // stay set and later callers would wait on a gate nobody cancels.
            f->error = std::current_exception();
        }
        // The outcome is stored before the gate opens, and the flight is cleared first so that a
        // new caller starts afresh instead of joining a finished one.
        self->flight.reset();
        f->gate.cancel();
        if (f->error) std::rethrow_exception(f->error);
        co_return *f->result;
    }

    asio::awaitable<BackendSession> refreshNow() {
        std::string token;
        {
            std::lock_guard lock(mutex);
            loadLocked();
            if (!cached) throw BackendError(Kind::sessionMissing, "Auth session missing.");
            // A copy, because the session may change while the request is out. It also serves
            // afterwards to tell whether the answer still belongs to the cached session.
            token = cached->refreshToken;
        }
        boost::json::object body{{"refresh_token", token}};
        // Authorised with the project key, since the access token may have run out, which is the
        // usual reason to be here.
        auto req = request("POST", endpoint({"auth", "v1", "token"}, "grant_type=refresh_token"), config.anonKey);
        req.timeout = config.renewalTimeout;
        setJsonBody(req, body);
        // Stays empty after a network failure, so that the second attempt can be made after the
        // handler; C++ allows no co_await inside one.
        std::optional<HttpResponse> response;
        try {
            // Passes a copy of the request, because the same one may have to be sent again.
            response = co_await perform(req);
        } catch (const BackendError& error) {
            if (error.kind() != Kind::network) throw;
        }
        // The backend may have used the token up without its answer reaching
        // us; asked again within its reuse interval it answers with the
        // session that replaced the saved one, later it ends the session.
        if (!response) response = co_await perform(std::move(req));
        // Held to the end, so that comparing the tokens and saving or removing the session are one
        // step.
        std::lock_guard lock(mutex);
        // A sign-in or sign-out meanwhile decides; this answer is stale.
        bool stillCurrent = cached && cached->refreshToken == token;
        // A 500 or an unknown 401 is thrown as it is and the session stays. "session_not_found"
        // removes it, if it is still the one asked about, and is reported as sessionExpired.
        if (!isSuccess(response->status)) {
            auto error = apiError(*response);
            if (!saysSessionIsGone(error)) throw error;
            if (stillCurrent) removeLocked();
            throw BackendError(Kind::sessionExpired, error.what(), error.status(), error.code());
        }
        auto session = sessionFrom(parseBody(*response));
        // If another sign-in took place meanwhile, its session is returned. After a sign-out the
        // answer is dropped, because saving it would sign the user in again.
        if (!stillCurrent) {
            if (cached) co_return *cached;
            throw BackendError(Kind::sessionMissing, "Auth session missing.");
        }
        keepRenewedLocked(session);
        co_return session;
    }

    // Includes a renewal when one is due. A renewal that fails with a BackendError, a network
    // failure included, also leads to the project key and not to an exception.
    asio::awaitable<std::string> bearer() {
        std::optional<std::string> token;
        try {
            token = (co_await current()).accessToken;
        } catch (const BackendError&) {
            // Without a readable session, requests go as the anonymous role.
        }
        co_return token.value_or(config.anonKey);
    }

    // --- tables ---

    asio::awaitable<boost::json::value> rest(std::string method, std::vector<std::string> segments,
                                             std::vector<std::pair<std::string, std::string>> params,
                                             std::optional<boost::json::value> body, bool single,
                                             std::optional<std::string> prefer) {
        auto token = co_await bearer();
        auto req = request(std::move(method), endpointOf(segments, buildQueryString(params)), token);
        // Asks PostgREST for one bare object instead of an array. If the result is not exactly one
        // row it answers 406, which isNoRows() examines.
        if (single) setHeader(req, "Accept", "application/vnd.pgrst.object+json");
        if (prefer) req.headers.push_back({"Prefer", *prefer});
        if (body) setJsonBody(req, *body);
        auto response = co_await perform(std::move(req));
        if (!isSuccess(response.status)) throw apiError(response);
        co_return parseBody(response);
    }

    static void addFilters(std::vector<std::pair<std::string, std::string>>& params,
                           const std::vector<Filter>& filters) {
        // Nothing is merged: two filters on the same column, such as a lower and an upper bound,
        // go out as two parameters and both apply.
        for (auto& f : filters) params.emplace_back(f.column(), f.expression());
    }

    // An upsert that reads rows back gives "resolution=merge-duplicates,return=representation"; a
    // plain insert that does not gives "return=minimal".
    static std::string preferFor(const WriteOptions& options, bool merge) {
        std::string prefer = merge ? "resolution=merge-duplicates," : "";
        prefer += options.returning == Returning::representation ? "return=representation" : "return=minimal";
        return prefer;
    }

    // Insert, update and upsert: the columns to read back, the filters and
    // the Prefer header are their only differences.
    asio::awaitable<boost::json::value> write(std::string method, std::string_view table, boost::json::value body,
                                              const std::vector<Filter>& filters, const WriteOptions& options,
                                              bool merge) {
        // The filters and options are references into the calling coroutine's frame, which lives
        // on because the caller awaits this one.
        std::vector<std::pair<std::string, std::string>> params;
        bool back = options.returning == Returning::representation;
        if (back) params.emplace_back("select", options.columns);
        addFilters(params, filters);
        std::vector<std::string> path{"rest", "v1", std::string(table)};
        std::optional<boost::json::value> payload(std::move(body));
        std::optional<std::string> prefer = preferFor(options, merge);
        // A single object is requested only when rows come back at all; with return=minimal there
        // is no row to unwrap.
        auto result = co_await rest(std::move(method), std::move(path), std::move(params), std::move(payload),
                                    back && options.single, std::move(prefer));
        co_return result;
    }
};

BackendClient::BackendClient(Config config, Keychain& keychain, HttpClient& http, Clock& clock,
                             asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(config), keychain, http, clock, std::move(executor))) {}

// Gives up the client's share of Impl. An operation that copied the pointer keeps it until it
// ends.
BackendClient::~BackendClient() = default;

const boost::urls::url& BackendClient::authRedirectURL() {
    // Parsed on first use and then shared. The text has to agree with the callback address that
    // AuthManager accepts.
    static OnceValue<boost::urls::url> value;
    return value.get(
        [] { return boost::urls::url(boost::urls::parse_uri("com.bexil.macos://login-callback").value()); });
}

const boost::urls::url& BackendClient::projectURL() const noexcept { return impl_->config.projectUrl; }
boost::urls::url BackendClient::projectEndpoint(const std::vector<std::string>& segments) const {
    return impl_->endpointOf(segments, {});
}

const std::string& BackendClient::anonKey() const noexcept { return impl_->config.anonKey; }

asio::awaitable<BackendSession> BackendClient::session() { co_return co_await impl_->current(); }

// Returns the session as saved, even when its access token has expired, and does no network
// traffic. It may read the keychain, and it throws the storage errors of loadLocked().
std::optional<BackendSession> BackendClient::savedSession() {
    std::lock_guard lock(impl_->mutex);
    impl_->loadLocked();
    return impl_->cached;
}

asio::awaitable<BackendSession> BackendClient::refreshSession() {
    // Forced, so a session that is still fresh is renewed too, unless a renewal already in flight
    // supplies the result.
    auto op2 = runOn(impl_->strand, Impl::renew(impl_, true));
    co_return co_await std::move(op2);
}

asio::awaitable<BackendSession> BackendClient::signIn(std::string email, std::string password) {
    auto impl = impl_;
    // Done before the request, so a web callback that arrives later cannot replace this session. A
    // wrong password therefore ends a waiting web sign-in too, while the saved session stays until
    // the new one has been decoded.
    impl->dropSignIn();
    boost::json::object body{{"email", email}, {"password", password}};
    auto value =
        co_await impl->authCall("POST", "token", "grant_type=password", boost::json::value(body), impl->config.anonKey);
    auto session = impl->sessionFrom(value);
    impl->store(session);
    co_return session;
}

asio::awaitable<SignUpResult> BackendClient::signUp(std::string email, std::string password) {
    auto impl = impl_;
    // The confirmation link comes back with a code for this verifier, to
    // this process, while it waits.
    auto [challenge, state] = impl->newSignIn();
    boost::json::object body{
        {"email", email}, {"password", password}, {"code_challenge", challenge}, {"code_challenge_method", "s256"}};
    // The state travels inside the redirect address, so the confirmation link brings it back to
    // exchangeCallbackURL().
    auto query = buildQueryString({{"redirect_to", std::string(Impl::withState(authRedirectURL(), state).buffer())}});
    auto value = co_await impl->authCall("POST", "signup", query, boost::json::value(body), impl->config.anonKey);
    if (!value.is_object()) throw BackendError(Kind::decoding, "The server's answer could not be read.");
    SignUpResult result;
    auto& obj = value.get_object();
    // An access token means the account is usable at once, and the session is saved. Otherwise the
    // result carries a user and no session.
    if (obj.contains("access_token")) {
        result.session = impl->sessionFrom(value);
        impl->store(*result.session);
        result.user = result.session->user;
    } else {
        try {
            // The user may sit under "user" or be the answer itself; both shapes are read.
            auto it = obj.find("user");
            result.user = BackendUser::fromJson(it != obj.end() && it->value().is_object() ? it->value() : value);
        } catch (const DecodingError& e) {
            throw BackendError(Kind::decoding, std::string("The user in the answer could not be read: ") + e.what());
        }
    }
    co_return result;
}

asio::awaitable<void> BackendClient::signOut() {
    auto impl = impl_;
    std::optional<BackendSession> current;
    try {
        // Renewed first, so the backend can end the session even when the
        // access token has just expired.
        current = co_await impl->current();
    } catch (const BackendError& e) {
        // With no session, or one the backend has ended, there is nothing left to sign out. Other
        // failures, such as a lost connection, are passed on and the session stays saved.
        if (e.kind() != Kind::sessionMissing && e.kind() != Kind::sessionExpired) throw;
    }
    if (!current) co_return;
    // The local scope ends this session and leaves the user's sessions on other devices alone.
    auto req = impl->request("POST", impl->endpoint({"auth", "v1", "logout"}, "scope=local"), current->accessToken);
    auto response = co_await impl->perform(std::move(req));
    // 401, 403 and 404 say the backend no longer knows the session.
    if (!isSuccess(response.status) && response.status != 401 && response.status != 403 && response.status != 404)
        throw apiError(response);
    std::lock_guard lock(impl->mutex);
    // Removes just the session that was signed out. One stored by a new sign-in during the request
    // has another refresh token and stays.
    if (impl->cached && impl->cached->refreshToken == current->refreshToken) impl->removeLocked();
}

asio::awaitable<BackendSession> BackendClient::signInWithIdToken(std::string provider, std::string idToken,
                                                                 std::optional<std::string> nonce) {
    auto impl = impl_;
    impl->dropSignIn();
    boost::json::object body{{"provider", provider}, {"id_token", idToken}};
    // Without a nonce the key is left out altogether, not sent as null.
    if (nonce) body["nonce"] = *nonce;
    auto value =
        co_await impl->authCall("POST", "token", "grant_type=id_token", boost::json::value(body), impl->config.anonKey);
    auto session = impl->sessionFrom(value);
    impl->store(session);
    co_return session;
}

asio::awaitable<BackendUser> BackendClient::updateUser(boost::json::object data) {
    auto impl = impl_;
    auto current = co_await impl->current();
    boost::json::object body{{"data", data}};
    auto value = co_await impl->authCall("PUT", "user", {}, boost::json::value(body), current.accessToken);
    BackendUser user;
    try {
        user = BackendUser::fromJson(value);
    } catch (const DecodingError& e) {
        throw BackendError(Kind::decoding, std::string("The user in the answer could not be read: ") + e.what());
    }
    std::lock_guard lock(impl->mutex);
    // If the session was renewed or replaced during the request, the cached one is left alone, so
    // the new user data is not put into a different session.
    if (impl->cached && impl->cached->refreshToken == current.refreshToken) {
        // Changes a copy, so the cached session keeps its old user if the keychain refuses the
        // save. That error then reaches the caller although the server has already made the
        // change.
        auto updated = *impl->cached;
        updated.user = user;
        impl->storeLocked(updated);
    }
    co_return user;
}

boost::urls::url BackendClient::webSignInURL(std::string_view provider, const boost::urls::url& redirect) {
    // Each call starts a new sign-in, so a URL handed out earlier can no longer be completed.
    auto [challenge, state] = impl_->newSignIn();
    auto query = buildQueryString({{"provider", std::string(provider)},
                                   {"redirect_to", std::string(Impl::withState(redirect, state).buffer())},
                                   {"code_challenge", challenge},
                                   {"code_challenge_method", "s256"}});
    return impl_->endpoint({"auth", "v1", "authorize"}, query);
}

asio::awaitable<BackendSession> BackendClient::exchangeCallbackURL(std::string_view text) {
    auto impl = impl_;
    // The parsed URL is a view into the caller's text. What is needed later is copied into strings
    // before the first suspension.
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) throw BackendError(Kind::invalidCallback, "The callback URL is not valid.");
    std::optional<std::string> code, error, errorDescription, state;
    // The first value of each name wins. As the query is collected before the fragment, the
    // fragment just fills in what the query left out.
    auto collect = [&](boost::urls::params_view params) {
        for (auto param : params) {
            if (!param.has_value) continue;
            if (param.key == "code" && !code)
                code = param.value;
            else if (param.key == "error" && !error)
                error = param.value;
            else if (param.key == "error_description" && !errorDescription)
                errorDescription = param.value;
            else if (param.key == "state" && !state)
                state = param.value;
        }
    };
    // Reads '+' as a space, so "Access+denied" shows as "Access denied".
    boost::urls::encoding_opts plusAsSpace(true, false, false);
    collect(parsed->params(plusAsSpace));
    // Errors may also come back in the fragment.
    if (parsed->has_fragment()) {
        // With a '?' in front, a fragment such as "error=access_denied&state=x" parses as an
        // ordinary query. One that does not parse is ignored.
        std::string asQuery = "?" + std::string(parsed->encoded_fragment());
        if (auto fragment = boost::urls::parse_relative_ref(asQuery)) collect(fragment->params(plusAsSpace));
    }
    // Only the sign-in in progress takes a callback, and only once.
    auto verifier = impl->takeSignIn(state);
    // Tested before the error texts, so the message of a link that belongs to no waiting sign-in
    // is not shown.
    if (!verifier) throw BackendError(Kind::invalidCallback, "No sign-in is waiting for this callback.");
    // The description is preferred because it is written for people; the bare error code is the
    // fallback.
    if (errorDescription || error)
        throw BackendError(Kind::invalidCallback, errorDescription ? *errorDescription : *error);
    if (!code || code->empty())
        throw BackendError(Kind::invalidCallback, "The callback URL carries no authorization code.");
    boost::json::object body{{"auth_code", *code}, {"code_verifier", *verifier}};
    auto value =
        co_await impl->authCall("POST", "token", "grant_type=pkce", boost::json::value(body), impl->config.anonKey);
    auto session = impl->sessionFrom(value);
    {
        // One lock covers the comparison and the save, so no other sign-in can slip between them.
        // Loading first matters when nothing has been read yet: an empty cache would look like
        // signed out.
        std::lock_guard lock(impl->mutex);
        impl->loadLocked();
        // A link never moves this computer to another account by itself:
        // the user signs out first, in the window.
        if (impl->cached && impl->cached->user.id != session.user.id)
            throw BackendError(Kind::invalidCallback,
                               "This sign-in is for another account than the one signed in. Sign out first to "
                               "switch accounts.");
        impl->storeLocked(session);
    }
    co_return session;
}

// A callback that still arrives after this is refused by exchangeCallbackURL(), because no sign-in
// is waiting.
void BackendClient::cancelWebSignIn() { impl_->dropSignIn(); }

// Asks about the token it is given; the saved session is neither read nor changed.
asio::awaitable<BackendUser> BackendClient::userForToken(std::string accessToken) {
    auto impl = impl_;
    auto value = co_await impl->authCall("GET", "user", {}, std::nullopt, accessToken);
    try {
        co_return BackendUser::fromJson(value);
    } catch (const DecodingError& e) {
        throw BackendError(Kind::decoding, std::string("The user in the answer could not be read: ") + e.what());
    }
}

asio::awaitable<boost::json::value> BackendClient::select(std::string_view table, SelectQuery query) {
    auto impl = impl_;
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back("select", query.columns);
    Impl::addFilters(params, query.filters);
    // Sorting by name upwards and then by age downwards with nulls last gives
    // "name.asc,age.desc.nullslast". The order of the entries is their priority.
    if (!query.order.empty()) {
        std::string order;
        for (auto& o : query.order) {
            if (!order.empty()) order.push_back(',');
            order += o.column + (o.ascending ? ".asc" : ".desc") + (o.nullsLast ? ".nullslast" : "");
        }
        params.emplace_back("order", order);
    }
    // A limit of 0 is sent as such; only an absent one leaves the parameter out.
    if (query.limit) params.emplace_back("limit", std::to_string(*query.limit));
    std::vector<std::string> path{"rest", "v1", std::string(table)};
    co_return co_await impl->rest("GET", std::move(path), std::move(params), std::nullopt, query.single, std::nullopt);
}

asio::awaitable<boost::json::value> BackendClient::insert(std::string_view table, boost::json::value rows,
                                                          WriteOptions options) {
    auto impl = impl_;
    std::string method = "POST";
    // A named local, because write() takes its filters by reference and uses them while this
    // coroutine waits.
    std::vector<Filter> none;
    auto result = co_await impl->write(std::move(method), table, std::move(rows), none, options, false);
    co_return result;
}

asio::awaitable<boost::json::value> BackendClient::update(std::string_view table, boost::json::object changes,
                                                          std::vector<Filter> filters, WriteOptions options) {
    auto impl = impl_;
    std::string method = "PATCH";
    boost::json::value body(std::move(changes));
    // The filters alone choose the rows: with an empty list the change applies to every row the
    // caller's role may update.
    auto result = co_await impl->write(std::move(method), table, std::move(body), filters, options, false);
    co_return result;
}

asio::awaitable<boost::json::value> BackendClient::upsert(std::string_view table, boost::json::value rows,
                                                          WriteOptions options) {
    auto impl = impl_;
    std::string method = "POST";
    std::vector<Filter> none;
    // Differs from insert() in the last argument, which makes rows that collide with existing ones
    // update them instead of failing.
    auto result = co_await impl->write(std::move(method), table, std::move(rows), none, options, true);
    co_return result;
}

asio::awaitable<void> BackendClient::deleteRows(std::string_view table, std::vector<Filter> filters) {
    auto impl = impl_;
    std::vector<std::pair<std::string, std::string>> params;
    // As in update(), an empty list narrows nothing, so callers must pass the filters that pick
    // their rows.
    Impl::addFilters(params, filters);
    std::vector<std::string> path{"rest", "v1", std::string(table)};
    co_await impl->rest("DELETE", std::move(path), std::move(params), std::nullopt, false,
                        std::string("return=minimal"));
}

asio::awaitable<boost::json::value> BackendClient::rpc(std::string_view name,
                                                       std::optional<boost::json::object> params) {
    auto impl = impl_;
    // A function without parameters still gets an empty JSON object as its body.
    boost::json::value body =
        params ? boost::json::value(std::move(*params)) : boost::json::value(boost::json::object());
    std::vector<std::string> path{"rest", "v1", "rpc", std::string(name)};
    co_return co_await impl->rest("POST", std::move(path), std::vector<std::pair<std::string, std::string>>(),
                                  std::move(body), false, std::nullopt);
}

asio::awaitable<FunctionResponse> BackendClient::invokeFunction(std::string_view name, boost::json::value body) {
    auto impl = impl_;
    // Works without a session too: the function is then called with the project key.
    auto token = co_await impl->bearer();
    auto req = impl->request("POST", impl->endpoint({"functions", "v1", name}), token);
    Impl::setJsonBody(req, body);
    auto response = co_await impl->perform(std::move(req));
    if (!isSuccess(response.status)) {
        // Takes over the error code from the answer; the server's own message is replaced by one
        // that names the status.
        auto error = apiError(response);
        throw BackendError(Kind::api,
                           "Edge Function returned a non-2xx status code: " + std::to_string(response.status),
                           response.status, error.code());
    }
    // The body is passed on as raw text, since a function need not answer in JSON.
    co_return FunctionResponse{response.status, std::move(response.body)};
}

bool BackendClient::isNoRows(const BackendError& error) {
    // PGRST116 also stands for several rows where one was wanted, so the details decide. The space
    // before the 0 matters: "contains 0 rows" matches, "contains 10 rows" does not.
    return error.kind() == Kind::api && error.status() == 406 && error.code() == "PGRST116" &&
           error.details().find(" 0 rows") != std::string::npos;
}

}  // namespace bexil
