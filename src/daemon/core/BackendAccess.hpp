#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/util/Uuid.hpp"

namespace bexil {

// What the daemon core asks of the backend client: the signed-in session and
// the account behind a phone's access token.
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
};

// Signed out: no session and no token is anybody's.
class SignedOutBackend final : public BackendAccess {
public:
    boost::asio::awaitable<std::optional<Uuid>> userIdForToken(std::string) override { co_return std::nullopt; }
    boost::asio::awaitable<std::optional<Session>> currentSession() override { co_return std::nullopt; }
};

}  // namespace bexil
