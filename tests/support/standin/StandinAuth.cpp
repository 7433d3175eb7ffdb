/*
 * Plays an auth server in memory: handle sends a route to its method, which checks the request,
 * updates the maps of users, sessions and tokens, and answers in JSON. Password, PKCE and ID-token
 * sign-ins end in issueSession, which opens a session and hands out an access and a refresh token;
 * refreshGrant later trades the refresh token for new ones. Both kinds of token are found by their
 * SHA-256 digest and count only while their session is in sessions_, so revokeSession ends them
 * together. Time is read from clock_. toJson and load carry users, sessions and token digests over
 * a restart.
 */
#include "support/standin/StandinAuth.hpp"

#include "shared/util/Uuid.hpp"
#include "support/standin/StandinTables.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace bexil::testing::standin {
namespace {

using boost::json::object;
using boost::json::value;

// The count is not saved beside a hash, so after a change the password hashes in saved state no
// longer match in passwordGrant.
constexpr int kPasswordIterations = 4096;
// The messages in signUp and updateUser spell out the number 6, so they have to change together
// with this value.
constexpr std::size_t kMinPasswordLength = 6;
// Covers the codes from authorize and from followConfirmationLink alike. pkceGrant refuses an
// older code, and pruneExpired drops it from flows_.
constexpr std::chrono::seconds kFlowStateLifetime{300};

// GoTrue's error body. Token-endpoint failures also carry the OAuth fields
// {"error","error_description"} that older clients read.
Answer authError(int status, std::string_view errorCode, std::string_view message, std::string_view oauthError = {}) {
    object body;
    body["code"] = status;
    body["error_code"] = errorCode;
    body["msg"] = message;
    if (!oauthError.empty()) {
        body["error"] = oauthError;
        body["error_description"] = message;
    }
    return Answer::json(status, body);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool plausibleEmail(std::string_view email) {
    auto at = email.find('@');
    if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) return false;
    auto domain = email.substr(at + 1);
    auto dot = domain.find('.');
    return dot != std::string_view::npos && dot != 0 && dot + 1 < domain.size() &&
           email.find_first_of(" \t\r\n") == std::string_view::npos;
}

// Malformed text and valid JSON that is not an object both give nullopt, so callers need a single
// test before they read fields.
std::optional<object> parseObject(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.get_object();
}

// A missing key and a value of another type both become "", so {"email":5} is handled like a body
// without an e-mail.
std::string stringField(const object& body, std::string_view key) {
    auto* v = body.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The first match wins when a name is repeated, and an absent parameter looks the same as an empty
// one.
std::string queryValue(const Request& request, std::string_view name) {
    for (auto& [k, v] : parseQuery(request.query))
        if (k == name) return v;
    return {};
}

std::string bearerOf(const Request& request) {
    auto header = request.header("authorization");
    // The scheme is matched in any letter case. The length must exceed 7, the size of "bearer ",
    // so a header without a token gives "" and bearerUser answers 401.
    if (header.size() > 7 && lowered(header.substr(0, 7)) == "bearer ") return header.substr(7);
    return {};
}

// The 32 bytes of a SHA-256 digest make more than 32 base64url characters; the first 32 are kept,
// at 6 bits each, which is 192 bits.
std::string randomToken() { return base64Url(sha256Raw(randomHex(32))).substr(0, 32); }

}  // namespace

// The secret is new for each object and is not part of toJson. Tokens restored by load are
// accepted all the same, because the checks look up a token's digest in accessTokens_ and do not
// recompute its signature.
StandinAuth::StandinAuth(Clock& clock, std::string anonKey)
    : clock_(clock), anonKey_(std::move(anonKey)), jwtSecret_(randomHex(32)) {}

std::string StandinAuth::now() const { return StandinTables::formatTimestamp(clock_.wallNow(), "Z"); }

std::int64_t StandinAuth::unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
}

// Used for the reuse interval in refreshGrant, where whole seconds could move the end of the
// interval by almost a second.
std::int64_t StandinAuth::unixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
}

std::string StandinAuth::demoEmail(std::string_view provider) { return std::string(provider) + "-demo@standin.test"; }

// PBKDF2 with HMAC-SHA-256 gives 32 bytes, written as 64 hex digits. The same password and salt
// give the same text, which is what lets passwordGrant compare hashes.
std::string StandinAuth::hashPassword(std::string_view password, const std::string& salt) const {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      int(salt.size()), kPasswordIterations, EVP_sha256(), sizeof out, out);
    std::string hex;
    for (unsigned char c : out) hex += fmt::format("{:02x}", c);
    return hex;
}

// The routes set changed to true but do not reset it, so the caller has to pass it in as false. A
// known path with the wrong method gets 405, an unknown path 404.
Answer StandinAuth::handle(const Request& request, std::string_view route, bool& changed) {
    const auto& m = request.method;
    if (route == "/signup")
        return m == "POST" ? signUp(request, changed) : authError(405, "method_not_allowed", "Method Not Allowed");
    if (route == "/token")
        return m == "POST" ? token(request, changed) : authError(405, "method_not_allowed", "Method Not Allowed");
    if (route == "/authorize")
        return m == "GET" ? authorize(request, changed) : authError(405, "method_not_allowed", "Method Not Allowed");
    if (route == "/logout")
        return m == "POST" ? logout(request, changed) : authError(405, "method_not_allowed", "Method Not Allowed");
    if (route == "/user") {
        if (m == "GET") return currentUser(request);
        if (m == "PUT") return updateUser(request, changed);
        return authError(405, "method_not_allowed", "Method Not Allowed");
    }
    return authError(404, "not_found", "Not Found");
}

// --- users -----------------------------------------------------------------

StandinAuth::User& StandinAuth::addUser(std::string email, std::string_view password, bool confirmed,
                                        std::string_view provider, std::string providerId, object identityData) {
    // Does not look for an existing account, so callers search by e-mail or identity first; a
    // second call with the same e-mail would store a second user.
    User user;
    user.id = uuidLower(randomUuid());
    user.email = lowered(email);
    user.salt = randomHex(16);
    // Accounts from a web or ID-token sign-in have no usable password.
    user.passwordHash = password.empty() ? std::string() : hashPassword(password, user.salt);
    user.createdAt = user.updatedAt = now();
    // Exactly one of the two times is set here. confirmedAt is the one passwordGrant asks for
    // before it opens a session.
    if (confirmed)
        user.confirmedAt = user.createdAt;
    else
        user.confirmationSentAt = user.createdAt;
    // An e-mail account has no id from an outside provider, so its own user id also serves as the
    // identity's id and as "sub".
    if (providerId.empty()) providerId = user.id;
    identityData["sub"] = providerId;
    if (!user.email.empty()) identityData["email"] = user.email;
    // A value given by the caller stays; otherwise the provider decides, with false for "email"
    // and true for the rest.
    if (!identityData.contains("email_verified")) identityData["email_verified"] = provider != "email";
    identityData["phone_verified"] = false;
    // Metadata and identity each get their own copy, so what signUp or updateUser later writes to
    // userMetadata leaves the identity data as it is.
    user.userMetadata = identityData;
    user.appMetadata["provider"] = provider;
    user.appMetadata["providers"] = boost::json::array{value(provider)};
    user.identities.push_back(
        Identity{uuidLower(randomUuid()), providerId, std::string(provider), identityData, user.createdAt});
    // The id is copied first because the user is moved from in the same call that needs the key.
    // The reference returned is to the element in users_, so changes a caller makes through it are
    // kept.
    auto id = user.id;
    return users_.emplace(id, std::move(user)).first->second;
}

StandinAuth::User* StandinAuth::userByEmail(std::string_view email) {
    // addUser stores addresses in lower case, so lowering the search text makes the match
    // independent of letter case.
    auto wanted = lowered(email);
    // An ID token without an e-mail creates a user whose address is "". Skipping those keeps an
    // empty search from finding one of them.
    for (auto& [id, user] : users_)
        if (!user.email.empty() && user.email == wanted) return &user;
    return nullptr;
}

// A user may have several identities once idTokenGrant has linked one. Provider and id are
// compared together, since an id is only meaningful within its provider.
StandinAuth::User* StandinAuth::userByIdentity(std::string_view provider, std::string_view providerId) {
    for (auto& [id, user] : users_)
        for (auto& identity : user.identities)
            if (identity.provider == provider && identity.providerId == providerId) return &user;
    return nullptr;
}

object StandinAuth::userJson(const User& user) const {
    object j;
    j["id"] = user.id;
    j["aud"] = "authenticated";
    j["role"] = "authenticated";
    j["email"] = user.email;
    // Times that are not set are left out of the answer, unlike in toJson, which writes them as
    // null.
    if (user.confirmedAt) j["email_confirmed_at"] = *user.confirmedAt;
    j["phone"] = "";
    if (user.confirmationSentAt) j["confirmation_sent_at"] = *user.confirmationSentAt;
    if (user.confirmedAt) j["confirmed_at"] = *user.confirmedAt;
    if (user.lastSignInAt) j["last_sign_in_at"] = *user.lastSignInAt;
    j["app_metadata"] = user.appMetadata;
    j["user_metadata"] = user.userMetadata;
    boost::json::array identities;
    for (auto& identity : user.identities) {
        object i;
        i["identity_id"] = identity.identityId;
        i["id"] = identity.providerId;
        i["user_id"] = user.id;
        i["identity_data"] = identity.data;
        i["provider"] = identity.provider;
        // Before the first sign-in there is no such time, so the identity's creation time stands
        // in.
        i["last_sign_in_at"] = user.lastSignInAt.value_or(identity.createdAt);
        i["created_at"] = identity.createdAt;
        i["updated_at"] = identity.createdAt;
        i["email"] = user.email;
        identities.push_back(std::move(i));
    }
    j["identities"] = std::move(identities);
    j["created_at"] = user.createdAt;
    j["updated_at"] = user.updatedAt;
    j["is_anonymous"] = false;
    return j;
}

// --- sessions and tokens ----------------------------------------------------

std::string StandinAuth::issueAccessToken(const User& user, const std::string& sessionId, std::string_view method,
                                          std::int64_t issuedAt, std::int64_t expiresAt) {
    // Builds a JWT, header.claims.signature, and registers it. The method argument ends up in
    // "amr": "password", "oauth" or "id_token" from a sign-in, "token_refresh" from
    // renewedSession.
    object header{{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "standin"}};
    object claims;
    claims["iss"] = siteUrl_ + "/auth/v1";
    claims["sub"] = user.id;
    claims["aud"] = "authenticated";
    claims["exp"] = expiresAt;
    claims["iat"] = issuedAt;
    claims["email"] = user.email;
    claims["phone"] = "";
    claims["app_metadata"] = user.appMetadata;
    claims["user_metadata"] = user.userMetadata;
    claims["role"] = "authenticated";
    claims["aal"] = "aal1";
    claims["amr"] = boost::json::array{object{{"method", method}, {"timestamp", issuedAt}}};
    claims["session_id"] = sessionId;
    claims["is_anonymous"] = false;
    // Two tokens made for one session within the same second could otherwise have equal claims and
    // so equal text, and would share one entry in accessTokens_.
    claims["jti"] = randomHex(8);
    // The signature covers these exact characters, so the text is built once and used both for the
    // HMAC and as the start of the token.
    std::string signingInput =
        base64Url(boost::json::serialize(header)) + "." + base64Url(boost::json::serialize(claims));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), jwtSecret_.data(), int(jwtSecret_.size()),
         reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &macLength);
    std::string token = signingInput + "." + base64Url(std::string_view(reinterpret_cast<const char*>(mac), macLength));
    // Without this entry checkAccessToken and bearerUser would not know the token, whatever its
    // signature.
    accessTokens_[sha256Hex(token)] = AccessGrant{user.id, sessionId, expiresAt};
    return token;
}

Answer StandinAuth::issueSession(User& user, std::string_view method) {
    pruneExpired();
    auto sessionId = uuidLower(randomUuid());
    sessions_[sessionId] = user.id;
    // Set before userJson runs below, so the answer already shows this sign-in.
    user.lastSignInAt = now();
    auto issuedAt = unixNow();
    // With a lifetime of 3600 seconds, a token issued at 1000 expires at 4600. The claims, the
    // grant and the answer all use this one value.
    auto expiresAt = issuedAt + lifetime_.count();
    auto access = issueAccessToken(user, sessionId, method, issuedAt, expiresAt);
    auto refresh = randomToken();
    refreshTokens_[sha256Hex(refresh)] = RefreshGrant{sessionId, false};
    // Kept as text because a digest cannot be turned back into the token, and refreshGrant may
    // have to hand the same token out again within the reuse interval.
    activeRefresh_[sessionId] = refresh;
    object body;
    body["access_token"] = access;
    body["token_type"] = "bearer";
    body["expires_in"] = lifetime_.count();
    body["expires_at"] = expiresAt;
    body["refresh_token"] = refresh;
    body["user"] = userJson(user);
    return Answer::json(200, body);
}

// The argument must not refer to a string inside these maps: the first erase would destroy it
// while the later steps still compare with it. The callers pass copies.
void StandinAuth::revokeSession(const std::string& sessionId) {
    sessions_.erase(sessionId);
    std::erase_if(accessTokens_, [&](const auto& item) { return item.second.sessionId == sessionId; });
    std::erase_if(refreshTokens_, [&](const auto& item) { return item.second.sessionId == sessionId; });
    activeRefresh_.erase(sessionId);
}

void StandinAuth::pruneExpired() {
    auto t = unixNow();
    // Expired tokens stay for another hour so that the checks can tell "expired" from "unknown".
    // One that expires at 5000 is still there at 8600 and goes at 8601.
    std::erase_if(accessTokens_, [&](const auto& item) { return item.second.expiresAt + 3600 < t; });
    std::erase_if(flows_,
                  [&](const auto& item) { return item.second.createdAt + kFlowStateLifetime < clock_.wallNow(); });
}

StandinAuth::TokenCheck StandinAuth::checkAccessToken(std::string_view token) const {
    TokenCheck check;
    // A token that is unknown, or whose session or user is gone, returns the result just as it was
    // constructed, with no user filled in.
    auto it = accessTokens_.find(sha256Hex(token));
    if (it == accessTokens_.end() || !sessions_.contains(it->second.sessionId)) return check;
    auto user = users_.find(it->second.userId);
    if (user == users_.end()) return check;
    check.userId = user->second.id;
    check.email = user->second.email;
    // userId and email are filled in for an expired token too, so the state has to be read before
    // they are relied on.
    check.state = it->second.expiresAt > unixNow() ? TokenState::valid : TokenState::expired;
    return check;
}

// Gives either the user or a finished error answer, which the routes return unchanged. sessionId
// may be null and is written only on success.
std::variant<StandinAuth::User*, Answer> StandinAuth::bearerUser(const Request& request, std::string* sessionId) {
    auto token = bearerOf(request);
    if (token.empty()) return authError(401, "no_authorization", "This endpoint requires a valid Bearer token");
    // The anon key can arrive as a bearer token but names no user. Testing it before the lookup
    // gives it its own message instead of the one for a bad signature.
    if (token == anonKey_) return authError(403, "bad_jwt", "invalid claim: missing sub claim");
    auto it = accessTokens_.find(sha256Hex(token));
    if (it == accessTokens_.end())
        return authError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, signature is invalid");
    // Uses the same edge as checkAccessToken: at the second expiresAt itself the token is already
    // expired.
    if (it->second.expiresAt <= unixNow())
        return authError(
            403, "bad_jwt",
            "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired");
    if (!sessions_.contains(it->second.sessionId))
        return authError(403, "session_not_found", "Session from session_id claim in JWT does not exist");
    auto user = users_.find(it->second.userId);
    if (user == users_.end()) return authError(403, "user_not_found", "User from sub claim in JWT does not exist");
    if (sessionId) *sessionId = it->second.sessionId;
    return &user->second;
}

// --- routes -----------------------------------------------------------------

Answer StandinAuth::signUp(const Request& request, bool& changed) {
    // The form of the e-mail and the password length are checked before existing accounts are
    // searched, so a short password gets "weak_password" whether or not the address is taken.
    auto body = parseObject(request.body);
    if (!body) return authError(400, "bad_json", "Could not parse request body as JSON");
    auto email = stringField(*body, "email");
    auto password = stringField(*body, "password");
    if (email.empty()) return authError(422, "validation_failed", "To signup, please provide your email");
    if (!plausibleEmail(email))
        return authError(400, "validation_failed", "Unable to validate email address: invalid format");
    if (password.size() < kMinPasswordLength) {
        // authError fills in the common fields; its body is parsed again only to add the list of
        // reasons to them.
        auto answer = authError(422, "weak_password", "Password should be at least 6 characters.");
        auto j = boost::json::parse(answer.body).as_object();
        j["weak_password"] = object{{"reasons", boost::json::array{"length"}}};
        return Answer::json(422, j);
    }
    if (auto* existing = userByEmail(email)) {
        if (!requireConfirmation_) return authError(422, "user_already_exists", "User already registered");
        // With confirmation on, an existing address is not revealed: the
        // answer looks like a fresh sign-up but has no identities.
        object fake = userJson(*existing);
        fake["id"] = uuidLower(randomUuid());
        fake["identities"] = boost::json::array();
        fake.erase("email_confirmed_at");
        fake.erase("confirmed_at");
        fake.erase("last_sign_in_at");
        fake["confirmation_sent_at"] = now();
        return Answer::json(200, fake);
    }
    object metadata;
    if (auto* data = body->if_contains("data"); data && data->is_object()) metadata = data->get_object();
    User& user = addUser(email, password, !requireConfirmation_, "email", {}, {});
    // The client's keys go over those from addUser, and a key that exists in both takes the
    // client's value. Only user_metadata changes; the identity keeps its own data.
    for (auto& item : metadata) user.userMetadata[item.key()] = item.value();
    changed = true;
    // No session is opened yet, so the answer is the bare user without tokens. The challenge and
    // redirect wait in confirmations_ until followConfirmationLink takes them; an empty challenge
    // means that the link will carry no code.
    if (requireConfirmation_) {
        auto redirect = queryValue(request, "redirect_to");
        confirmations_[user.id] = {stringField(*body, "code_challenge"), redirect.empty() ? siteUrl_ : redirect};
        return Answer::json(200, userJson(user));
    }
    return issueSession(user, "password");
}

Answer StandinAuth::token(const Request& request, bool& changed) {
    auto grant = queryValue(request, "grant_type");
    // An empty body counts as an empty object, so the grant reports the field it misses instead of
    // a JSON error.
    auto body = parseObject(request.body.empty() ? std::string_view("{}") : std::string_view(request.body));
    if (!body) return authError(400, "bad_json", "Could not parse request body as JSON", "invalid_request");
    if (grant == "password") return passwordGrant(*body, changed);
    if (grant == "refresh_token") return refreshGrant(*body, changed);
    if (grant == "pkce") return pkceGrant(*body, changed);
    if (grant == "id_token") return idTokenGrant(*body, changed);
    return authError(400, "unsupported_grant_type", "unsupported_grant_type", "unsupported_grant_type");
}

Answer StandinAuth::passwordGrant(const object& body, bool& changed) {
    auto email = stringField(body, "email");
    auto password = stringField(body, "password");
    User* user = email.empty() ? nullptr : userByEmail(email);
    // The empty hash has to be ruled out before the comparison: CRYPTO_memcmp over zero bytes
    // returns 0, which would let any password into an account that has none. An unknown address,
    // an account without a password and a wrong password share one answer.
    if (!user || user->passwordHash.empty() ||
        CRYPTO_memcmp(hashPassword(password, user->salt).data(), user->passwordHash.data(),
                      user->passwordHash.size()) != 0)
        return authError(400, "invalid_credentials", "Invalid login credentials", "invalid_grant");
    // Comes after the password check, so only a caller with the right password learns that the
    // address is unconfirmed.
    if (!user->confirmedAt) return authError(400, "email_not_confirmed", "Email not confirmed", "invalid_grant");
    changed = true;
    return issueSession(*user, "password");
}

Answer StandinAuth::refreshGrant(const object& body, bool& changed) {
    auto refresh = stringField(body, "refresh_token");
    if (refresh.empty()) return authError(400, "validation_failed", "refresh_token required", "invalid_request");
    auto it = refreshTokens_.find(sha256Hex(refresh));
    if (it == refreshTokens_.end() || !sessions_.contains(it->second.sessionId))
        return authError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found",
                         "invalid_grant");
    // A copy, because revokeSession erases the entry that it points to while still comparing with
    // the id.
    auto sessionId = it->second.sessionId;
    auto user = users_.find(sessions_.at(sessionId));
    if (user == users_.end())
        return authError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found",
                         "invalid_grant");
    if (it->second.used) {
        // Within the reuse interval a used token still gets the session's
        // current tokens (a client whose answer was lost asks again); later
        // it may have been stolen: the whole session ends, as the hosted
        // service does.
        auto reuseUntil = it->second.usedAt + std::chrono::milliseconds(reuseInterval_).count();
        // With an interval of 10 seconds and a first use at 1000 ms, the token still works at
        // 11000 and ends the session at 11001. An interval of zero or less makes every second use
        // end it.
        if (reuseInterval_.count() <= 0 || unixMillis() > reuseUntil) {
            revokeSession(sessionId);
            changed = true;
            return authError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used", "invalid_grant");
        }
        auto active = activeRefresh_.find(sessionId);
        if (active == activeRefresh_.end() || !refreshTokens_.contains(sha256Hex(active->second))) {
            // The current token's text did not survive a restart: a new one
            // takes its place.
            auto next = randomToken();
            // Removes the unspent digest whose text is lost, so that the token made above is the
            // session's only unspent one. Spent entries stay, since they are how a later reuse is
            // recognised.
            std::erase_if(refreshTokens_,
                          [&](const auto& item) { return item.second.sessionId == sessionId && !item.second.used; });
            refreshTokens_[sha256Hex(next)] = RefreshGrant{sessionId, false};
            activeRefresh_[sessionId] = next;
            active = activeRefresh_.find(sessionId);
        }
        changed = true;
        return renewedSession(user->second, sessionId, active->second);
    }
    // The entry is marked and not erased: a second use must be found and told apart from an
    // unknown token. The mark is made before a new entry goes into the same map, and pruneExpired
    // leaves refreshTokens_ alone.
    it->second.used = true;
    it->second.usedAt = unixMillis();
    pruneExpired();
    auto next = randomToken();
    refreshTokens_[sha256Hex(next)] = RefreshGrant{sessionId, false};
    activeRefresh_[sessionId] = next;
    changed = true;
    return renewedSession(user->second, sessionId, next);
}

// Signs a new access token but does not register the refresh token; refreshGrant must have done
// that before. The session id and last sign-in time stay the same, and earlier access tokens of
// the session last until their own expiry.
Answer StandinAuth::renewedSession(User& user, const std::string& sessionId, const std::string& refresh) {
    auto issuedAt = unixNow();
    auto expiresAt = issuedAt + lifetime_.count();
    auto access = issueAccessToken(user, sessionId, "token_refresh", issuedAt, expiresAt);
    object answer;
    answer["access_token"] = access;
    answer["token_type"] = "bearer";
    answer["expires_in"] = lifetime_.count();
    answer["expires_at"] = expiresAt;
    answer["refresh_token"] = refresh;
    answer["user"] = userJson(user);
    return Answer::json(200, answer);
}

Answer StandinAuth::authorize(const Request& request, bool& changed) {
    auto provider = queryValue(request, "provider");
    auto redirect = queryValue(request, "redirect_to");
    auto challenge = queryValue(request, "code_challenge");
    auto method = lowered(queryValue(request, "code_challenge_method"));
    if (provider != "github" && provider != "apple")
        return authError(400, "validation_failed", "Unsupported provider: provider is not enabled");
    if (challenge.empty())
        return authError(400, "validation_failed", "PKCE flow requires code_challenge and code_challenge_method");
    // Only S256: a "plain" challenge is the verifier itself and protects nothing.
    if (method != "s256") return authError(400, "validation_failed", "Unsupported code_challenge_method: only s256");
    if (redirect.empty()) redirect = siteUrl_;

    // The provider id is fixed, so repeated sign-ins with one provider reach the same account, and
    // only the first call creates it and sets changed.
    User* user = userByIdentity(provider, "standin-" + provider + "-demo");
    if (!user) {
        object data;
        data["iss"] = provider == "github" ? "https://api.github.com" : "https://appleid.apple.com";
        data["provider_id"] = "standin-" + provider + "-demo";
        data["email_verified"] = true;
        if (provider == "github") {
            data["full_name"] = "GitHub Demo";
            data["name"] = "GitHub Demo";
            data["user_name"] = "github-demo";
            data["preferred_username"] = "github-demo";
        }
        user = &addUser(demoEmail(provider), {}, true, provider, "standin-" + provider + "-demo", data);
        changed = true;
    }
    auto code = uuidLower(randomUuid());
    // changed is not set for the code alone, because toJson does not write flows_.
    flows_[code] = FlowState{user->id, challenge, clock_.wallNow()};

    // The code has to go into the query, which ends where the fragment starts. "/cb?x=1#top" is
    // cut into "/cb?x=1" and "#top" and becomes "/cb?x=1&code=...#top". Without a fragment, substr
    // up to npos takes the whole text.
    auto fragment = redirect.find('#');
    std::string tail = fragment == std::string::npos ? std::string() : redirect.substr(fragment);
    std::string head = redirect.substr(0, fragment);
    head += (head.find('?') == std::string::npos ? "?" : "&");
    head += "code=" + code;
    return Answer::empty(302).with("Location", head + tail);
}

Answer StandinAuth::pkceGrant(const object& body, bool& changed) {
    auto code = stringField(body, "auth_code");
    auto verifier = stringField(body, "code_verifier");
    if (code.empty() || verifier.empty())
        return authError(400, "validation_failed",
                         "invalid request: both auth code and code verifier should be non-empty", "invalid_request");
    auto it = flows_.find(code);
    if (it == flows_.end())
        return authError(404, "flow_state_not_found", "invalid flow state, no valid flow state found", "invalid_grant");
    // The flow is copied and erased before it is checked, so a code works once, and a try with a
    // wrong verifier uses it up too.
    auto flow = it->second;
    flows_.erase(it);
    if (flow.createdAt + kFlowStateLifetime < clock_.wallNow())
        return authError(404, "flow_state_expired", "invalid flow state, flow state has expired", "invalid_grant");
    // This is the S256 rule: the challenge is the base64url form of the verifier's SHA-256 digest.
    // The client showed only the challenge earlier and proves here that it holds the verifier.
    if (base64Url(sha256Raw(verifier)) != flow.challenge)
        return authError(403, "bad_code_verifier", "code challenge does not match previously saved code verifier",
                         "invalid_grant");
    auto user = users_.find(flow.userId);
    if (user == users_.end()) return authError(404, "user_not_found", "User not found", "invalid_grant");
    changed = true;
    return issueSession(user->second, "oauth");
}

Answer StandinAuth::idTokenGrant(const object& body, bool& changed) {
    auto provider = stringField(body, "provider");
    auto idToken = stringField(body, "id_token");
    auto rawNonce = stringField(body, "nonce");
    auto invalid = [](std::string_view why) { return authError(400, "validation_failed", why, "invalid_request"); };
    if (provider != "apple") return invalid("Custom OIDC provider \"" + provider + "\" not allowed");
    // A JWT has two dots even when it is unsigned, in which case nothing follows the second one.
    // If the first dot is missing, the second search is skipped and the token counts as malformed.
    auto firstDot = idToken.find('.');
    auto secondDot = firstDot == std::string::npos ? std::string::npos : idToken.find('.', firstDot + 1);
    if (secondDot == std::string::npos) return invalid("Bad ID token: malformed");
    auto header = base64UrlDecode(std::string_view(idToken).substr(0, firstDot));
    auto payload = base64UrlDecode(std::string_view(idToken).substr(firstDot + 1, secondDot - firstDot - 1));
    auto headerJson = header ? parseObject(*header) : std::nullopt;
    auto claims = payload ? parseObject(*payload) : std::nullopt;
    if (!headerJson || !claims) return invalid("Bad ID token: malformed");
    if (stringField(*headerJson, "alg") != "none")
        return invalid("Bad ID token: the stand-in accepts alg \"none\" only");
    if (stringField(*claims, "iss") != "https://appleid.apple.com") return invalid("Bad ID token: wrong issuer");
    auto sub = stringField(*claims, "sub");
    if (sub.empty()) return invalid("Bad ID token: missing sub claim");
    // JSON may hold the time as an integer or a fraction, so it is compared as a double. A missing
    // or non-numeric value is refused like an expired one, and so is a time equal to now.
    auto* exp = claims->if_contains("exp");
    if (!exp || !exp->is_number() || exp->to_number<double>() <= double(unixNow()))
        return invalid("Bad ID token: token is expired");
    auto tokenNonce = stringField(*claims, "nonce");
    // A nonce on one side only is an error; with none on either side the comparison below is
    // skipped.
    if (tokenNonce.empty() != rawNonce.empty())
        return invalid("Passed nonce and nonce in id_token should either both exist or not.");
    // The request carries the raw nonce and the token its SHA-256 digest in hex, so the raw value
    // is hashed before the two are compared.
    if (!tokenNonce.empty() && sha256Hex(rawNonce) != tokenNonce) return invalid("Nonces mismatch");

    auto email = stringField(*claims, "email");
    // The provider's own id is tried first, so a known identity is found even if the e-mail in the
    // token has changed. Only then does the e-mail decide whether the identity joins an existing
    // account or a new one is made.
    User* user = userByIdentity("apple", sub);
    if (!user && !email.empty()) {
        user = userByEmail(email);
        if (user) {
            object data{{"iss", "https://appleid.apple.com"},
                        {"sub", sub},
                        {"email", user->email},
                        {"email_verified", true},
                        {"phone_verified", false},
                        {"provider_id", sub}};
            user->identities.push_back(Identity{uuidLower(randomUuid()), sub, "apple", data, now()});
            auto& providers = user->appMetadata["providers"].as_array();
            // An account may already hold an Apple identity with another sub; the test keeps
            // "apple" from being listed twice.
            if (std::find(providers.begin(), providers.end(), value("apple")) == providers.end())
                providers.push_back("apple");
            if (!user->confirmedAt) user->confirmedAt = now();
        }
    }
    if (!user) {
        object data{{"iss", "https://appleid.apple.com"}, {"provider_id", sub}, {"email_verified", true}};
        // The e-mail may be empty here. addUser then leaves it out of the identity data, and later
        // sign-ins find the account by sub.
        user = &addUser(email, {}, true, "apple", sub, data);
    }
    changed = true;
    return issueSession(*user, "id_token");
}

Answer StandinAuth::logout(const Request& request, bool& changed) {
    std::string sessionId;
    auto result = bearerUser(request, &sessionId);
    if (auto* error = std::get_if<Answer>(&result)) return *error;
    User* user = std::get<User*>(result);
    auto scope = queryValue(request, "scope");
    if (scope.empty()) scope = "global";
    if (scope != "global" && scope != "local" && scope != "others")
        return authError(400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
    // The ids are collected first because revokeSession erases from sessions_, which must not
    // happen while the loop walks it. For a user with sessions A and B who calls with A, "local"
    // ends A, "others" ends B and "global" ends both.
    std::vector<std::string> ending;
    for (auto& [id, owner] : sessions_) {
        if (owner != user->id) continue;
        bool isThis = id == sessionId;
        if (scope == "global" || (scope == "local" && isThis) || (scope == "others" && !isThis)) ending.push_back(id);
    }
    for (auto& id : ending) revokeSession(id);
    changed = true;
    return Answer::empty(204);
}

Answer StandinAuth::currentUser(const Request& request) {
    auto result = bearerUser(request);
    if (auto* error = std::get_if<Answer>(&result)) return *error;
    return Answer::json(200, userJson(*std::get<User*>(result)));
}

Answer StandinAuth::updateUser(const Request& request, bool& changed) {
    auto result = bearerUser(request);
    if (auto* error = std::get_if<Answer>(&result)) return *error;
    User& user = *std::get<User*>(result);
    auto body = parseObject(request.body);
    if (!body) return authError(400, "bad_json", "Could not parse request body as JSON");
    // The presence of the key is enough, so sending the current address unchanged is refused as
    // well.
    if (body->contains("email") || body->contains("phone"))
        return authError(422, "validation_failed", "The stand-in does not change e-mail addresses or phones");
    if (auto* password = body->if_contains("password")) {
        if (!password->is_string() || password->get_string().size() < kMinPasswordLength)
            return authError(422, "weak_password", "Password should be at least 6 characters.");
        // addUser gives each account a salt, even one made without a password, so an account from
        // a web sign-in can use passwordGrant after this.
        user.passwordHash = hashPassword(password->get_string(), user.salt);
    }
    if (auto* data = body->if_contains("data")) {
        if (!data->is_object()) return authError(400, "validation_failed", "data must be an object");
        // Top-level keys merge; a null value removes its key.
        for (auto& item : data->get_object()) {
            if (item.value().is_null())
                user.userMetadata.erase(item.key());
            else
                user.userMetadata[item.key()] = item.value();
        }
    }
    user.updatedAt = now();
    changed = true;
    return Answer::json(200, userJson(user));
}

// --- seeding ----------------------------------------------------------------

std::string StandinAuth::createUser(std::string_view email, std::string_view password, bool confirmed) {
    // Seeding has no HTTP answer to carry an error, so a taken or malformed address throws.
    if (userByEmail(email)) throw std::invalid_argument("a user with this e-mail exists: " + std::string(email));
    if (!plausibleEmail(email)) throw std::invalid_argument("not an e-mail address: " + std::string(email));
    // Adds nothing to confirmations_, so an unconfirmed account made here is confirmed with
    // confirmEmail; followConfirmationLink has no link for it. An empty password leaves an account
    // that signIn refuses.
    return addUser(std::string(email), password, confirmed, "email", {}, {}).id;
}

StandinAuth::Tokens StandinAuth::signIn(std::string_view email, std::string_view password) {
    // Runs the same grant as the HTTP route, so an unconfirmed account is refused here too. The
    // flag stays local: a caller that saves state on changes has to know that this opens a
    // session.
    bool changed = false;
    object body{{"email", email}, {"password", password}};
    auto answer = passwordGrant(body, changed);
    if (answer.status != 200) throw std::invalid_argument("sign-in refused: " + answer.body);
    auto session = boost::json::parse(answer.body).as_object();
    return Tokens{std::string(session.at("access_token").as_string()),
                  std::string(session.at("refresh_token").as_string()),
                  std::string(session.at("user").at("id").as_string())};
}

bool StandinAuth::confirmEmail(std::string_view email) {
    User* user = userByEmail(email);
    if (!user) return false;
    // An earlier confirmation time is kept, and the result is true for an account that was already
    // confirmed; false means only that the address is unknown.
    if (!user->confirmedAt) user->confirmedAt = now();
    return true;
}

std::optional<std::string> StandinAuth::followConfirmationLink(std::string_view email) {
    User* user = userByEmail(email);
    if (!user) return std::nullopt;
    auto pending = confirmations_.find(user->id);
    // There is no link for an account that signed up with confirmation off, nor for one whose link
    // was already followed.
    if (pending == confirmations_.end()) return std::nullopt;
    // The two strings are copied out, since the entry they come from is erased on the next line.
    auto [challenge, redirect] = pending->second;
    confirmations_.erase(pending);
    if (!user->confirmedAt) user->confirmedAt = now();
    // Without a challenge from the sign-up there is nothing to bind a code to, so the plain
    // redirect is the result.
    if (challenge.empty()) return redirect;
    auto code = uuidLower(randomUuid());
    // Stored in the same form as in authorize, so pkceGrant redeems it in the same way; its
    // lifetime starts when the link is followed, not at sign-up.
    flows_[code] = FlowState{user->id, challenge, clock_.wallNow()};
    return redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + code;
}

// nullopt means that the user is unknown, while an empty string is an existing account without an
// e-mail.
std::optional<std::string> StandinAuth::emailOf(std::string_view userId) const {
    auto it = users_.find(std::string(userId));
    if (it == users_.end()) return std::nullopt;
    return it->second.email;
}

bool StandinAuth::deleteUser(std::string_view userId) {
    auto it = users_.find(std::string(userId));
    if (it == users_.end()) return false;
    // As in logout, the ids are copied before revokeSession changes the map that is being walked.
    std::vector<std::string> ending;
    for (auto& [id, owner] : sessions_)
        if (owner == userId) ending.push_back(id);
    for (auto& id : ending) revokeSession(id);
    // Codes and pending links go with the user, so neither can lead to an account that no longer
    // exists.
    std::erase_if(flows_, [&](const auto& item) { return item.second.userId == userId; });
    confirmations_.erase(std::string(userId));
    // Comes last, so a userId that is a view of the id stored in this entry stays readable in the
    // steps above.
    users_.erase(it);
    return true;
}

// --- state ------------------------------------------------------------------

boost::json::object StandinAuth::toJson() const {
    boost::json::array users;
    for (auto& [id, u] : users_) {
        object j;
        j["id"] = u.id;
        j["email"] = u.email;
        j["password_hash"] = u.passwordHash;
        j["salt"] = u.salt;
        // Unset times are written as null instead of being left out, because load reads these keys
        // with at, which throws when a key is missing.
        j["confirmed_at"] = u.confirmedAt ? value(*u.confirmedAt) : value(nullptr);
        j["confirmation_sent_at"] = u.confirmationSentAt ? value(*u.confirmationSentAt) : value(nullptr);
        j["last_sign_in_at"] = u.lastSignInAt ? value(*u.lastSignInAt) : value(nullptr);
        j["created_at"] = u.createdAt;
        j["updated_at"] = u.updatedAt;
        j["user_metadata"] = u.userMetadata;
        j["app_metadata"] = u.appMetadata;
        boost::json::array identities;
        for (auto& i : u.identities)
            identities.push_back(object{{"identity_id", i.identityId},
                                        {"id", i.providerId},
                                        {"provider", i.provider},
                                        {"identity_data", i.data},
                                        {"created_at", i.createdAt}});
        j["identities"] = std::move(identities);
        users.push_back(std::move(j));
    }
    // Pending flows, pending confirmations and the text of the current refresh tokens are not
    // written. After a restart an open code is unknown, and refreshGrant makes a new token when a
    // spent one comes back within the interval.
    boost::json::array sessions, access, refresh;
    for (auto& [id, owner] : sessions_) sessions.push_back(object{{"id", id}, {"user_id", owner}});
    for (auto& [hash, g] : accessTokens_)
        access.push_back(
            object{{"hash", hash}, {"user_id", g.userId}, {"session_id", g.sessionId}, {"expires_at", g.expiresAt}});
    for (auto& [hash, g] : refreshTokens_)
        refresh.push_back(object{{"hash", hash}, {"session_id", g.sessionId}, {"used", g.used}, {"used_at", g.usedAt}});
    // Tokens are kept as SHA-256 digests only, never as usable text.
    return object{{"users", users}, {"sessions", sessions}, {"access_tokens", access}, {"refresh_tokens", refresh}};
}

void StandinAuth::load(const boost::json::object& state) {
    // A value that is not a string becomes "" here, while the helper below turns it into nullopt;
    // that is how a null time written by toJson comes back as unset.
    auto text = [](const value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); };
    auto optional = [](const value& v) -> std::optional<std::string> {
        if (v.is_string()) return std::string(v.get_string());
        return std::nullopt;
    };
    users_.clear();
    sessions_.clear();
    accessTokens_.clear();
    refreshTokens_.clear();
    // Stays empty after loading, since the state holds only digests; refreshGrant and issueSession
    // fill it again.
    activeRefresh_.clear();
    flows_.clear();
    for (auto& item : state.at("users").as_array()) {
        auto& j = item.as_object();
        User u;
        u.id = text(j.at("id"));
        u.email = text(j.at("email"));
        u.passwordHash = text(j.at("password_hash"));
        u.salt = text(j.at("salt"));
        u.confirmedAt = optional(j.at("confirmed_at"));
        u.confirmationSentAt = optional(j.at("confirmation_sent_at"));
        u.lastSignInAt = optional(j.at("last_sign_in_at"));
        u.createdAt = text(j.at("created_at"));
        u.updatedAt = text(j.at("updated_at"));
        u.userMetadata = j.at("user_metadata").as_object();
        u.appMetadata = j.at("app_metadata").as_object();
        for (auto& i : j.at("identities").as_array()) {
            auto& ij = i.as_object();
            u.identities.push_back(Identity{text(ij.at("identity_id")), text(ij.at("id")), text(ij.at("provider")),
                                            ij.at("identity_data").as_object(), text(ij.at("created_at"))});
        }
        // Moving u here does not spoil the key: std::move is only a cast, and the strings change
        // hands in the assignment, after u.id has been read.
        users_[u.id] = std::move(u);
    }
    for (auto& item : state.at("sessions").as_array()) sessions_[text(item.at("id"))] = text(item.at("user_id"));
    for (auto& item : state.at("access_tokens").as_array())
        accessTokens_[text(item.at("hash"))] = AccessGrant{text(item.at("user_id")), text(item.at("session_id")),
                                                           item.at("expires_at").to_number<std::int64_t>()};
    for (auto& item : state.at("refresh_tokens").as_array()) {
        // Looked up with if_contains, so state without this key still loads. The 0 it then gets
        // lies far in the past, so a spent token counts as outside the reuse interval and using it
        // again ends the session.
        auto* usedAt = item.as_object().if_contains("used_at");
        refreshTokens_[text(item.at("hash"))] =
            RefreshGrant{text(item.at("session_id")), item.at("used").as_bool(),
                         usedAt && usedAt->is_number() ? usedAt->to_number<std::int64_t>() : 0};
    }
}

}  // namespace bexil::testing::standin
