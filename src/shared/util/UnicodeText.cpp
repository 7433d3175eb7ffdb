#include "shared/util/UnicodeText.hpp"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

namespace bexil {

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(s, start, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string lowercased(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) ascii = false;
    std::string out;
    if (ascii) {
        out.reserve(text.size());
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    unicode.toUTF8String(out);
    return out;
}

bool isValidUtf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::size_t completeUtf8Prefix(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    // Walk back over at most three continuation bytes to the last lead byte.
    std::size_t back = 0;
    while (back < 3 && back < n && (s[n - 1 - back] & 0xC0) == 0x80) ++back;
    if (back == n) return n;
    std::size_t lead = n - 1 - back;
    unsigned char c = s[lead];
    // Bytes that cannot begin a sequence count as complete, so a check sees them.
    std::size_t need = 1;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    if (c >= 0xE0 && c <= 0xEF) need = 3;
    if (c >= 0xF0 && c <= 0xF4) need = 4;
    return back + 1 < need ? lead : n;
}

bool forEachCharacterEnd(std::string_view text, const std::function<bool(std::size_t end)>& visit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UText* (*)(UText*)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
    if (U_FAILURE(status) || !ut) return false;
    // Making an iterator costs far more than a short text's walk: each
    // thread keeps one, and a walk inside a walk makes its own.
    thread_local std::unique_ptr<icu::BreakIterator> kept;
    thread_local bool keptInUse = false;
    std::unique_ptr<icu::BreakIterator> own;
    icu::BreakIterator* it = nullptr;
    if (!keptInUse) {
        if (!kept) kept.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        it = kept.get();
    } else {
        own.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        it = own.get();
    }
    if (U_FAILURE(status) || !it) return false;
    it->setText(ut.get(), status);
    if (U_FAILURE(status)) return false;
    bool claimed = !own;
    if (claimed) keptInUse = true;
    struct Release {
        bool claimed;
        ~Release() {
            if (claimed) keptInUse = false;
        }
    } release{claimed};
    for (std::int32_t next = it->next(); next != icu::BreakIterator::DONE; next = it->next())
        if (!visit(static_cast<std::size_t>(next))) break;
    return true;
}

}  // namespace bexil
