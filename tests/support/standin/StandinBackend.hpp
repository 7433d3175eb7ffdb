#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexil {
class Clock;
}

namespace bexil::testing {

// A loopback HTTP/1.1 server that answers the auth, table, RPC and edge
// function requests of the hosted backend the way its services do. Tables live
// in memory and, with a state file, survive restarts.
//
// Web sign-in: GET /auth/v1/authorize?provider=github|apple&redirect_to=…
// &code_challenge=…&code_challenge_method=s256 needs no key and answers 302 to
// redirect_to with "code=<uuid>" added to its query; the code signs in the
// provider's demo account ("github-demo@standin.test", "apple-demo@standin.test")
// once, through grant_type=pkce, when the S256 challenge of the verifier fits.
//
// Apple ID tokens: base64url('{"alg":"none","typ":"JWT"}') "." base64url(claims)
// "." (an empty signature), the claims holding "iss" "https://appleid.apple.com",
// "sub", "exp" (seconds, in the future), "email" and, when the raw nonce is
// sent, "nonce" = SHA-256 hex of the raw nonce.
class StandinBackend {
public:
    struct Options {
        std::string anonKey = "standin-anon-key";
        std::optional<std::filesystem::path> stateFile;
        Clock* clock = nullptr;  // wall time for expiries and timestamps; the system clock when absent
    };

    StandinBackend();
    explicit StandinBackend(Options options);
    ~StandinBackend();
    StandinBackend(const StandinBackend&) = delete;
    StandinBackend& operator=(const StandinBackend&) = delete;

    // Runs its own io thread; returns once listening on 127.0.0.1.
    void start(std::uint16_t port = 0);
    void stop();
    std::uint16_t port() const;
    std::string baseUrl() const;  // "http://127.0.0.1:<port>"
    const std::string& anonKey() const;

    struct RecordedRequest {
        std::string method, target, path, query;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
    };
    std::vector<RecordedRequest> requests() const;
    void clearRequests();

    void setRequireEmailConfirmation(bool on);
    void setAccessTokenLifetime(std::chrono::seconds lifetime);  // default 3600
    // A used refresh token presented again this soon gets the session's
    // current tokens; later it ends the session. Default 10 s.
    void setRefreshTokenReuseInterval(std::chrono::seconds interval);

    // A fault applies to requests whose decoded path starts with the prefix;
    // the first matching fault wins. With a status the request is answered
    // with it and not carried out; a malformed body alone garbles the answer
    // of a request that is carried out.
    struct Fault {
        std::string pathPrefix;
        int status = 0;  // 0: answer normally (after the delay)
        std::chrono::milliseconds delay{0};
        bool malformedBody = false;
        int remaining = -1;            // -1: until cleared
        bool closeConnection = false;  // close without answering, after the delay
    };
    void injectFault(Fault fault);
    void clearFaults();

    // A page of the maker's web site (the version feed, update packages):
    // GET of exactly `path` answers `body`, without any key.
    void servePage(std::string path, int status, std::string body, std::string contentType = "application/json");

    // Seeding and assertions.
    std::string createUser(std::string_view email, std::string_view password);  // returns the user id
    struct IssuedSession {
        std::string accessToken, refreshToken, userId;
    };
    IssuedSession signIn(std::string_view email, std::string_view password);
    // Marks a sign-up that awaits confirmation as confirmed; false for an unknown address.
    bool confirmEmail(std::string_view email);
    // The confirmation e-mail's link followed in a browser: the address is
    // confirmed and the sign-up's redirect comes back with "code=<code>" for
    // its PKCE verifier; nothing for an address that awaits no confirmation.
    std::optional<std::string> followConfirmationLink(std::string_view email);
    std::optional<std::string> userIdForToken(std::string_view accessToken) const;
    boost::json::array rows(std::string_view table) const;
    void insertRow(std::string_view table, boost::json::object row);
    // The "public_key" of the machine's machine_tokens row, in the "\x…"
    // lower-case hex text form the tables answer with.
    std::optional<std::string> publishedMachineKey(std::string_view machineId) const;
    // The same key as its DER bytes.
    std::optional<std::vector<std::uint8_t>> publishedMachineKeyDer(std::string_view machineId) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bexil::testing
