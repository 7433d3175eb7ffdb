#pragma once

#include "platform/Clock.hpp"
#include "support/standin/StandinHttp.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bexil::testing::standin {

// The accounts service: users, sessions and the tokens it issues, answering
// /auth/v1/... as GoTrue does. Access tokens are HS256 JWTs signed with a
// secret of the process, but what makes one valid is that this service issued
// it and has not revoked it, and that it has not expired.
class StandinAuth {
public:
    StandinAuth(Clock& clock, std::string anonKey);

    void setRequireEmailConfirmation(bool on) { requireConfirmation_ = on; }
    void setAccessTokenLifetime(std::chrono::seconds lifetime) { lifetime_ = lifetime; }
    // How long a used refresh token may be presented again and still get the
    // session's current tokens, as the hosted service allows (10 s there).
    void setRefreshTokenReuseInterval(std::chrono::seconds interval) { reuseInterval_ = interval; }
    void setSiteUrl(std::string url) { siteUrl_ = std::move(url); }

    // `route` is the path after "/auth/v1". `changed` tells whether stored
    // state changed.
    Answer handle(const Request& request, std::string_view route, bool& changed);

    enum class TokenState { valid, expired, unknown };
    struct TokenCheck {
        TokenState state = TokenState::unknown;
        std::string userId;
        std::string email;
    };
    TokenCheck checkAccessToken(std::string_view token) const;

    struct Tokens {
        std::string accessToken, refreshToken, userId;
    };
    // Seeding: a confirmed e-mail user (unconfirmed with `confirmed` false).
    std::string createUser(std::string_view email, std::string_view password, bool confirmed = true);
    Tokens signIn(std::string_view email, std::string_view password);
    bool confirmEmail(std::string_view email);
    // Follows the link of the confirmation e-mail: confirms the address and
    // gives the sign-up's redirect with "code=<code>" added, a code that the
    // sign-up's PKCE verifier exchanges for a session of that user. Nothing
    // for an unknown address or a sign-up that awaits no confirmation.
    std::optional<std::string> followConfirmationLink(std::string_view email);
    std::optional<std::string> emailOf(std::string_view userId) const;
    // Removes the user with every session and token.
    bool deleteUser(std::string_view userId);

    boost::json::object toJson() const;
    void load(const boost::json::object& state);

    // The demo accounts that the web sign-in of each provider signs in.
    static std::string demoEmail(std::string_view provider);

private:
    struct Identity {
        std::string identityId, providerId, provider;
        boost::json::object data;
        std::string createdAt;
    };
    struct User {
        std::string id, email, passwordHash, salt;
        std::optional<std::string> confirmedAt, confirmationSentAt, lastSignInAt;
        std::string createdAt, updatedAt;
        boost::json::object userMetadata, appMetadata;
        std::vector<Identity> identities;
    };
    struct AccessGrant {
        std::string userId, sessionId;
        std::int64_t expiresAt = 0;
    };
    struct RefreshGrant {
        std::string sessionId;
        bool used = false;
        std::int64_t usedAt = 0;  // unix milliseconds
    };
    struct FlowState {
        std::string userId, challenge;
        Timestamp createdAt;
    };

    Answer signUp(const Request& request, bool& changed);
    Answer token(const Request& request, bool& changed);
    Answer passwordGrant(const boost::json::object& body, bool& changed);
    Answer refreshGrant(const boost::json::object& body, bool& changed);
    Answer pkceGrant(const boost::json::object& body, bool& changed);
    Answer idTokenGrant(const boost::json::object& body, bool& changed);
    Answer authorize(const Request& request, bool& changed);
    Answer logout(const Request& request, bool& changed);
    Answer currentUser(const Request& request);
    Answer updateUser(const Request& request, bool& changed);

    // The user of the request's bearer token, or the GoTrue error answer.
    std::variant<User*, Answer> bearerUser(const Request& request, std::string* sessionId = nullptr);

    User& addUser(std::string email, std::string_view password, bool confirmed, std::string_view provider,
                  std::string providerId, boost::json::object identityData);
    User* userByEmail(std::string_view email);
    User* userByIdentity(std::string_view provider, std::string_view providerId);
    Answer issueSession(User& user, std::string_view method);
    // A new access token and `refresh` as the session's answer of a renewal.
    Answer renewedSession(User& user, const std::string& sessionId, const std::string& refresh);
    std::string issueAccessToken(const User& user, const std::string& sessionId, std::string_view method,
                                 std::int64_t issuedAt, std::int64_t expiresAt);
    void revokeSession(const std::string& sessionId);
    void pruneExpired();

    boost::json::object userJson(const User& user) const;
    std::string now() const;
    std::int64_t unixNow() const;
    std::int64_t unixMillis() const;
    std::string hashPassword(std::string_view password, const std::string& salt) const;

    Clock& clock_;
    std::string anonKey_;
    std::string jwtSecret_;
    std::string siteUrl_;
    bool requireConfirmation_ = false;
    std::chrono::seconds lifetime_{3600};
    std::chrono::seconds reuseInterval_{10};

    std::map<std::string, User> users_;                  // by id
    std::map<std::string, std::string> sessions_;        // session id -> user id
    std::map<std::string, AccessGrant> accessTokens_;    // by SHA-256 of the token
    std::map<std::string, RefreshGrant> refreshTokens_;  // by SHA-256 of the token
    // The refresh token each session hands out now, for a reuse within the
    // interval; in memory only, like every usable token text.
    std::map<std::string, std::string> activeRefresh_;  // session id -> token
    std::map<std::string, FlowState> flows_;            // by authorization code
    struct PendingConfirmation {
        std::string challenge, redirect;
    };
    std::map<std::string, PendingConfirmation> confirmations_;  // by user id
};

}  // namespace bexil::testing::standin
