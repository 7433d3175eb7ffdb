#include "daemon/workspace/ReplyText.hpp"

#include <optional>

#include "shared/util/UnicodeText.hpp"

namespace bexil::workspace {

namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when there is none.
std::size_t sequenceLength(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > n) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
    return len;
}

std::size_t escapedSize(unsigned char c) noexcept {
    switch (c) {
    case '"':
    case '\\':
    case '\n':
    case '\r':
    case '\t':
    case '\b':
    case '\f': return 2;
    default: return c < 0x20 ? 6 : 1;
    }
}

// Encoded size of `text` without the quotes.
std::size_t bodySize(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), size = 0, i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            size += escapedSize(s[i]);
            ++i;
            continue;
        }
        std::size_t len = sequenceLength(s, n, i);
        if (len == 0) {
            size += 3;
            ++i;
        } else {
            size += len;
            i += len;
        }
    }
    return size;
}

}  // namespace

std::size_t encodedStringSize(std::string_view text) noexcept { return bodySize(text) + 2; }

CutText cutText(std::string_view text, std::size_t maxCharacters, std::size_t maxEncodedBytes) {
    // Cheap exits: every character takes at least one byte.
    if (text.size() <= maxCharacters && bodySize(text) <= maxEncodedBytes) return {text, false, false};
    // Two ASCII characters always have a character boundary between them,
    // except CR LF, which is one character: a leading run of such text is
    // counted here, and the break iterator starts at the first ASCII
    // character that a non-ASCII one follows (it may join it).
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t characters = 0, used = 0, end = 0;
    while (end < n && s[end] < 0x80) {
        std::size_t length = s[end] == '\r' && end + 1 < n && s[end + 1] == '\n' ? 2 : 1;
        if (end + length < n && s[end + length] >= 0x80) break;
        if (characters == maxCharacters) return {text.substr(0, end), true, false};
        std::size_t piece = escapedSize(s[end]) + (length == 2 ? escapedSize('\n') : 0);
        if (used + piece > maxEncodedBytes) return {text.substr(0, end), true, true};
        used += piece;
        ++characters;
        end += length;
    }
    if (end == n) return {text, false, false};
    const std::size_t offset = end;
    std::optional<CutText> cut;
    bool broken = forEachCharacterEnd(text.substr(end), [&](std::size_t next) {
        std::size_t boundary = offset + next;
        if (characters == maxCharacters) {
            cut = CutText{text.substr(0, end), true, false};
            return false;
        }
        std::size_t piece = bodySize(text.substr(end, boundary - end));
        if (used + piece > maxEncodedBytes) {
            cut = CutText{text.substr(0, end), true, true};
            return false;
        }
        used += piece;
        ++characters;
        end = boundary;
        return true;
    });
    if (!broken) return {text.substr(0, 0), !text.empty(), false};
    return cut ? *cut : CutText{text, false, false};
}

std::string_view trimTrailingWhitespace(std::string_view text) noexcept {
    // The Unicode White_Space set, ASCII and beyond, as UTF-8.
    static constexpr std::string_view kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    while (!text.empty()) {
        char c = text.back();
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            text.remove_suffix(1);
            continue;
        }
        bool removed = false;
        for (auto w : kWide) {
            if (text.ends_with(w)) {
                text.remove_suffix(w.size());
                removed = true;
                break;
            }
        }
        // U+2000 to U+200A.
        if (!removed && text.size() >= 3) {
            auto t = text.substr(text.size() - 3);
            if (t[0] == '\xE2' && t[1] == '\x80' && static_cast<unsigned char>(t[2]) >= 0x80 &&
                static_cast<unsigned char>(t[2]) <= 0x8A) {
                text.remove_suffix(3);
                removed = true;
            }
        }
        if (!removed) break;
    }
    return text;
}

void Utf8StreamCheck::feed(std::string_view piece) {
    if (!valid_) return;
    std::string joined;
    if (!carry_.empty()) {
        joined = carry_ + std::string(piece);
        piece = joined;
    }
    std::size_t whole = completeUtf8Prefix(piece);
    if (!isValidUtf8(piece.substr(0, whole))) {
        valid_ = false;
        return;
    }
    carry_.assign(piece.substr(whole));
}

}  // namespace bexil::workspace
