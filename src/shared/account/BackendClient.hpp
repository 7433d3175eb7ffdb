#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "platform/Clock.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Keychain.hpp"
#include "shared/account/BackendError.hpp"
#include "shared/account/BackendSession.hpp"
#include "shared/account/PostgrestQuery.hpp"
#include "shared/util/Json.hpp"

namespace bexil {

// A sign-up either signs the account in at once (a session, saved) or, while
// the e-mail awaits confirmation, yields the new user alone.
struct SignUpResult {
    std::optional<BackendSession> session;
    BackendUser user;
};

enum class Returning { minimal, representation };

struct WriteOptions {
    Returning returning = Returning::minimal;
    // With representation: one object instead of an array.
    bool single = false;
    std::string columns = "*";
};

struct FunctionResponse {
    int status = 0;
    std::string body;
};

// The program's one client of its hosted backend (a Supabase project): the
// auth service, the tables, remote procedures and edge functions. Every
// operation may run from any thread or executor at the same time; each
// fails with a BackendError.
//
// Requests carry "apikey: <anon key>" and "Authorization: Bearer <token>":
// the signed-in session's access token, or the anon key when no session
// can be read. The session lives in the keychain, one item, and survives
// restarts; reading it renews one that has expired or is about to, with one
// renewal in flight at a time.
class BackendClient {
public:
    struct Config {
        boost::urls::url projectUrl;
        std::string anonKey;
        // Reading the session renews it this long before it expires.
        std::chrono::seconds refreshMargin{60};
        std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
        // A renewal whose answer is lost is sent once more at once: the
        // backend takes a used refresh token again only for a short while
        // (10 s), so both tries together stay well inside that.
        std::chrono::milliseconds renewalTimeout = std::chrono::seconds(4);
        std::string keychainService = "com.bexil.macos.backend";
    };

    // `executor` serialises session renewals; any executor of the process.
    BackendClient(Config config, Keychain& keychain, HttpClient& http, Clock& clock,
                  boost::asio::any_io_executor executor);
    ~BackendClient();
    BackendClient(const BackendClient&) = delete;
    BackendClient& operator=(const BackendClient&) = delete;

    // "com.bexil.macos://login-callback": where sign-up confirmations and web
    // sign-ins lead back to.
    static const boost::urls::url& authRedirectURL();

    const boost::urls::url& projectURL() const noexcept;
    // The project URL with `segments` appended to its path.
    boost::urls::url projectEndpoint(const std::vector<std::string>& segments) const;
    const std::string& anonKey() const noexcept;

    // --- Account ---

    // The saved session, renewed first when it has expired or expires within
    // the margin. sessionMissing when nobody is signed in; sessionExpired
    // when the backend says the session is gone (the saved session is
    // removed); api or network when the renewal was refused otherwise or got
    // no answer, on its one prompt retry too (the saved session stays, for
    // the next try). A renewed
    // session the keychain refuses is kept in memory and saved again at
    // every read until it is.
    boost::asio::awaitable<BackendSession> session();
    // The saved session as it stands, without renewing; nothing when none.
    std::optional<BackendSession> savedSession();
    boost::asio::awaitable<BackendSession> refreshSession();

    boost::asio::awaitable<BackendSession> signIn(std::string email, std::string password);
    boost::asio::awaitable<SignUpResult> signUp(std::string email, std::string password);
    // Ends this session only (scope "local") and removes it. Nothing to do
    // when nobody is signed in.
    boost::asio::awaitable<void> signOut();
    boost::asio::awaitable<BackendSession> signInWithIdToken(std::string provider, std::string idToken,
                                                             std::optional<std::string> nonce);
    // Replaces the signed-in user's metadata entries given in `data`.
    boost::asio::awaitable<BackendUser> updateUser(boost::json::object data);
    // The authorize page of `provider`, with a PKCE challenge and a state
    // value; this starts the one web sign-in in progress, whose verifier
    // stays in memory for exchangeCallbackURL() a short while.
    boost::urls::url webSignInURL(std::string_view provider, const boost::urls::url& redirect = authRedirectURL());
    // Exchanges the authorization code of the sign-in in progress for a
    // session, and ends that sign-in. invalidCallback (the saved session
    // kept) when no sign-in of this process waits for it (none, another
    // state, too late, cancelled or replaced by another sign-in), when the
    // URL carries no code, and when the code signs in another account than
    // the one signed in.
    boost::asio::awaitable<BackendSession> exchangeCallbackURL(std::string_view url);
    // Ends the web sign-in in progress: its callback is refused from now on.
    void cancelWebSignIn();
    // The user an access token belongs to.
    boost::asio::awaitable<BackendUser> userForToken(std::string accessToken);

    // --- Tables, procedures, functions ---
    // Coroutines here take no defaulted arguments of class type: g++ 12
    // destroys those twice. Overloads stand in for the defaults.

    // An array of rows, or one object with `query.single`.
    boost::asio::awaitable<boost::json::value> select(std::string_view table, SelectQuery query);
    // Null unless representation is asked for.
    boost::asio::awaitable<boost::json::value> insert(std::string_view table, boost::json::value rows,
                                                      WriteOptions options);
    boost::asio::awaitable<boost::json::value> insert(std::string_view table, boost::json::value rows) {
        return insert(table, std::move(rows), WriteOptions{});
    }
    boost::asio::awaitable<boost::json::value> update(std::string_view table, boost::json::object changes,
                                                      std::vector<Filter> filters, WriteOptions options);
    boost::asio::awaitable<boost::json::value> update(std::string_view table, boost::json::object changes,
                                                      std::vector<Filter> filters) {
        return update(table, std::move(changes), std::move(filters), WriteOptions{});
    }
    // Inserts, or merges into the row with the same primary key.
    boost::asio::awaitable<boost::json::value> upsert(std::string_view table, boost::json::value rows,
                                                      WriteOptions options);
    boost::asio::awaitable<boost::json::value> upsert(std::string_view table, boost::json::value rows) {
        return upsert(table, std::move(rows), WriteOptions{});
    }
    boost::asio::awaitable<void> deleteRows(std::string_view table, std::vector<Filter> filters);
    boost::asio::awaitable<boost::json::value> rpc(std::string_view name, std::optional<boost::json::object> params);
    boost::asio::awaitable<boost::json::value> rpc(std::string_view name) { return rpc(name, std::nullopt); }
    // POST with a JSON body; a status outside 200-299 is an api error.
    boost::asio::awaitable<FunctionResponse> invokeFunction(std::string_view name, boost::json::value body);

    // Typed reads: T::fromJson on every row; a row that does not decode
    // fails the whole read (decoding, with the row's own message).
    template <class T>
    boost::asio::awaitable<std::vector<T>> selectRows(std::string_view table, SelectQuery query) {
        query.single = false;
        co_return decodeRows<T>(co_await select(table, std::move(query)));
    }
    template <class T>
    boost::asio::awaitable<T> selectSingle(std::string_view table, SelectQuery query) {
        query.single = true;
        co_return decodeRow<T>(co_await select(table, std::move(query)));
    }

    template <class T>
    static T decodeRow(const boost::json::value& value) {
        try {
            return T::fromJson(value);
        } catch (const DecodingError& e) {
            throw BackendError(BackendError::Kind::decoding, e.what());
        }
    }
    template <class T>
    static std::vector<T> decodeRows(const boost::json::value& value) {
        if (!value.is_array()) throw BackendError(BackendError::Kind::decoding, "type mismatch: rows");
        std::vector<T> rows;
        rows.reserve(value.get_array().size());
        for (auto& row : value.get_array()) rows.push_back(decodeRow<T>(row));
        return rows;
    }

    // Whether a single-row read failed because no row matched.
    static bool isNoRows(const BackendError& error);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace bexil
