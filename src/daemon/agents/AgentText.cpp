#include "daemon/agents/AgentText.hpp"

#include <algorithm>

#include <boost/json.hpp>

namespace bexil::agents::text {

std::optional<char32_t> decodeAt(std::string_view s, std::size_t at, std::size_t& length) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(at);
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    std::size_t n;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + n > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < n; ++i) {
        unsigned char b = byte(at + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    length = n;
    return cp;
}

std::size_t codePointCount(std::string_view s) noexcept {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

bool isLineBreak(char32_t c) noexcept { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhitespace(char32_t c) noexcept {
    return c == 0x09 || c == 0x20 || isLineBreak(c) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The start of the code point that ends at `end` (exclusive).
std::size_t previousStart(std::string_view s, std::size_t end) noexcept {
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        auto cp = decodeAt(s, begin, len);
        if (!cp || !isWhitespace(*cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = previousStart(s, end);
        std::size_t len = 0;
        auto cp = decodeAt(s, start, len);
        if (!cp || start + len != end || !isWhitespace(*cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view prefixCharacters(std::string_view s, std::size_t limit) {
    // A character is at least one byte: a text of `limit` bytes or fewer
    // needs no counting.
    if (s.size() <= limit) return s;
    if (limit == 0) return s.substr(0, 0);
    // Two ASCII bytes are two characters but for CR LF, so where the first
    // `limit` bytes and the one after them are ASCII with no CR among the
    // first, the cut is at `limit`; a combining mark after it or a CR LF
    // across it takes the full walk.
    auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    if (std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(limit),
                    [&](char c) { return ascii(c) && c != '\r'; }) &&
        ascii(s[limit]))
        return s.substr(0, limit);
    std::size_t end = 0;
    std::size_t count = 0;
    bool broken = forEachCharacterEnd(s, [&](std::size_t next) {
        end = next;
        return ++count < limit;
    });
    return broken ? s.substr(0, end) : s.substr(0, limit);
}

std::string readableFailure(std::string_view s) {
    auto body = trimWhitespaceAndNewlines(s);
    if (!body.starts_with('{')) return std::string(s);
    boost::system::error_code ec;
    auto parsed = boost::json::parse(body, ec);
    if (ec || !parsed.is_object()) return std::string(s);
    const boost::json::object* holder = &parsed.get_object();
    if (auto* error = holder->if_contains("error")) {
        if (error->is_string() && !error->get_string().empty()) return std::string(error->get_string());
        if (error->is_object()) holder = &error->get_object();
    }
    if (auto* message = holder->if_contains("message");
        message && message->is_string() && !message->get_string().empty())
        return std::string(message->get_string());
    return std::string(s);
}

}  // namespace bexil::agents::text
