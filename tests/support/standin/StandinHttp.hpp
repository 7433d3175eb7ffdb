#pragma once

#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bexil::testing::standin {

// One request as the route handlers see it.
struct Request {
    std::string method;                          // as sent, upper case
    std::string target;                          // the raw request target
    std::string path;                            // percent-decoded
    std::string query;                           // raw, still encoded
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    // The header's value, or the empty text.
    std::string header(std::string_view name) const;
};

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static Answer json(int status, const boost::json::value& value, std::string_view contentType = "application/json");
    static Answer empty(int status);
    Answer& with(std::string name, std::string value);
};

// A request that ends with an error answer; thrown by the handlers deep down
// and turned into the answer at the route.
struct HttpError {
    Answer answer;
};

// PostgREST's error body: {"code","details","hint","message"}.
[[noreturn]] void throwPgError(int status, std::string_view code, std::string_view message,
                               std::optional<std::string> details = std::nullopt,
                               std::optional<std::string> hint = std::nullopt);
Answer pgError(int status, std::string_view code, std::string_view message,
               std::optional<std::string> details = std::nullopt, std::optional<std::string> hint = std::nullopt);

// Who a request runs as.
struct Caller {
    std::optional<std::string> userId;  // lower-case uuid text; none for the anonymous key
    std::string email;
    bool service = false;  // seeding and the backend's own procedures: no row rules

    bool anonymous() const { return !service && !userId.has_value(); }
    static Caller serviceRole() {
        Caller caller;
        caller.service = true;
        return caller;
    }
};

// Percent-decodes; "+" becomes a blank, as in form-encoded query strings. A
// "%" without two hex digits stays as it is.
std::string percentDecode(std::string_view text, bool plusIsSpace);

// Splits a raw query into decoded name/value pairs. Both "&" and ";"
// separate pairs; a pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// A random text of `bytes` random bytes in lower-case hex.
std::string randomHex(std::size_t bytes);
// Base64url without padding.
std::string base64Url(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);
// SHA-256 of the text, as 64 lower-case hex digits / as raw bytes.
std::string sha256Hex(std::string_view text);
std::string sha256Raw(std::string_view text);

}  // namespace bexil::testing::standin
