/*
 * Provides the stateless helpers of the HTTP layer: building answers and errors, decoding request
 * text, and encoding bytes as hex or base64url. Error bodies are built in one place, and the
 * throwing form only wraps that answer in an HttpError for the route to send. Query parsing splits
 * first and percent-decodes each part afterwards, and the hex digest is derived from the raw one.
 */
#include "support/standin/StandinHttp.hpp"

#include "shared/util/Base64.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace bexil::testing::standin {

// The lookup is exact, so pass the name in lower case like the stored keys. A missing header and
// an empty one give the same result.
std::string Request::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
}

Answer Answer::json(int status, const boost::json::value& value, std::string_view contentType) {
    Answer answer;
    answer.status = status;
    answer.body = boost::json::serialize(value);
    answer.headers.emplace_back("Content-Type", std::string(contentType));
    return answer;
}

Answer Answer::empty(int status) {
    Answer answer;
    answer.status = status;
    return answer;
}

// Appends without replacing, so naming a header that is already present yields two entries. The
// reference allows chaining.
Answer& Answer::with(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Answer pgError(int status, std::string_view code, std::string_view message, std::optional<std::string> details,
               std::optional<std::string> hint) {
    boost::json::object body;
    body["code"] = code;
    // Absent details and hints are written as JSON null, so the body has the same four keys for
    // every error.
    body["details"] = details ? boost::json::value(*details) : boost::json::value(nullptr);
    body["hint"] = hint ? boost::json::value(*hint) : boost::json::value(nullptr);
    body["message"] = message;
    return Answer::json(status, body, "application/json; charset=utf-8");
}

void throwPgError(int status, std::string_view code, std::string_view message, std::optional<std::string> details,
                  std::optional<std::string> hint) {
    throw HttpError{pgError(status, code, message, std::move(details), std::move(hint))};
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // "%41" becomes 4 * 16 + 1 = 65, the letter A, while "%4" is too short and is copied
        // unchanged. Decoded output isn't scanned again, so "%2541" gives "%41".
        if (c == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        // An encoded plus, "%2B", never gets here and therefore stays a plus even when plusIsSpace
        // is set.
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // Splitting comes before decoding, so "%26" inside a value doesn't end the pair. "a=1&&b"
    // gives ("a", "1") and ("b", ""): the empty piece is skipped. Setting start to end + 1 after
    // the last piece ends the loop.
    while (start <= rawQuery.size()) {
        auto end = rawQuery.find_first_of("&;", start);
        if (end == std::string_view::npos) end = rawQuery.size();
        auto piece = rawQuery.substr(start, end - start);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            auto name = piece.substr(0, eq);
            auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            pairs.emplace_back(percentDecode(name, true), percentDecode(value, true));
        }
        start = end + 1;
    }
    return pairs;
}

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // RAND_bytes reports success only with 1; anything else throws, so no caller gets the
    // zero-filled buffer as if it were random.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("random source failed");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char c : raw) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string base64Url(std::string_view bytes) {
    // The single byte 0xFB encodes to "+w==", loses its padding and ends as "-w".
    std::string text = base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
    std::string standard(text);
    // Input in the standard alphabet or with padding is refused, so only the URL form decodes.
    // "-w" turns into "+w" and is padded to "+w==" before decoding.
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (c == '+' || c == '/' || c == '=')
            return std::nullopt;
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    auto bytes = base64Decode(standard);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::string sha256Raw(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The length is passed along, so zero bytes inside the text are hashed too.
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256Hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : sha256Raw(text)) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

}  // namespace bexil::testing::standin
