#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "shared/util/Uuid.hpp"

namespace bexil {

// A backend operation that failed; what() is the description the daemon
// logs and shows ("Register failed: " + what()). Any std::exception thrown
// by an implementation is treated the same way.
class BackendAccessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The backend's word that the signed-in session no longer exists: no retry
// mends it, only a new sign-in by the user.
class SessionEndedError : public BackendAccessError {
public:
    using BackendAccessError::BackendAccessError;
};

// What the daemon core asks of the backend client: the signed-in session,
// the account behind a phone's access token, this machine's rows and its
// published key. UUIDs in filters and parameters go as upper-case text.
// The table operations throw on any failure (no session, no answer, an
// error status); their JSON is the backend's answer, decoded by the caller.
class BackendAccess {
public:
    struct Session {
        std::string accessToken;
        Uuid userId;
    };

    virtual ~BackendAccess() = default;

    // The account id the token belongs to; nothing on any failure (expired
    // or malformed token, no network, backend error).
    virtual boost::asio::awaitable<std::optional<Uuid>> userIdForToken(std::string token) = 0;

    // The current session, as a fresh read; nothing when signed out or when
    // the read fails.
    virtual boost::asio::awaitable<std::optional<Session>> currentSession() = 0;

    // The current session, or the reason there is none as an exception. The
    // default gives "Auth session missing." whenever currentSession() gives
    // nothing; a client that knows the real reason overrides it.
    virtual boost::asio::awaitable<Session> requireSession();

    // `machines`, every column, filter user_id=eq.<user>: the array of rows.
    virtual boost::asio::awaitable<boost::json::value> selectMachines(Uuid userId) = 0;
    // `machines`, filter id=eq.<machine>, the given columns; the answer is
    // not read.
    virtual boost::asio::awaitable<void> updateMachine(Uuid machineId, boost::json::object columns) = 0;
    // Inserts one row into `machines` and gives the new row back as one
    // object with every column (return=representation, single object).
    virtual boost::asio::awaitable<boost::json::value> insertMachine(boost::json::object columns) = 0;
    // Inserts one row into `workspaces` and gives the new row back as one
    // object with every column. The default has no table to write to.
    virtual boost::asio::awaitable<boost::json::value> insertWorkspace(boost::json::object columns);

    // `machine_tokens`, select=public_key, filter machine_id=eq.<machine>:
    // the array of rows.
    virtual boost::asio::awaitable<boost::json::value> selectMachinePublicKeys(Uuid machineId) = 0;
    // The procedure "register_machine_public_key" with these parameters
    // ("p_machine_id", "p_public_key"); its answer (204, no body) is not read.
    virtual boost::asio::awaitable<void> registerMachinePublicKey(boost::json::object params) = 0;

    // Renews the session with its stored refresh token; the new access token.
    // SessionEndedError when the backend says the session is gone.
    virtual boost::asio::awaitable<std::string> refreshSession() = 0;

    // The last word at termination, blocking the caller for at most
    // `timeout`: PATCH <backend URL without leading or trailing "/">
    // "/rest/v1/machines?id=eq.<machine>" with "Content-Type:
    // application/json", "apikey: <anon key>", "Authorization: Bearer
    // <accessToken>" and `columns` as the body, on a session of its own
    // whose request timeout is `timeout`. Never throws; the answer is ignored.
    virtual void markMachineOfflineBlocking(const Uuid& machineId, const std::string& accessToken,
                                            const boost::json::object& columns,
                                            std::chrono::milliseconds timeout) noexcept = 0;
};

// Signed out: no session, no token is anybody's, and every request fails.
class SignedOutBackend final : public BackendAccess {
public:
    boost::asio::awaitable<std::optional<Uuid>> userIdForToken(std::string) override { co_return std::nullopt; }
    boost::asio::awaitable<std::optional<Session>> currentSession() override { co_return std::nullopt; }
    boost::asio::awaitable<boost::json::value> selectMachines(Uuid) override;
    boost::asio::awaitable<void> updateMachine(Uuid, boost::json::object) override;
    boost::asio::awaitable<boost::json::value> insertMachine(boost::json::object) override;
    boost::asio::awaitable<boost::json::value> selectMachinePublicKeys(Uuid) override;
    boost::asio::awaitable<void> registerMachinePublicKey(boost::json::object) override;
    boost::asio::awaitable<std::string> refreshSession() override;
    void markMachineOfflineBlocking(const Uuid&, const std::string&, const boost::json::object&,
                                    std::chrono::milliseconds) noexcept override {}
};

}  // namespace bexil
