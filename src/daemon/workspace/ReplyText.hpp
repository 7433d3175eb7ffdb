#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/util/UnicodeText.hpp"

namespace bexil::workspace {

// Bytes `text` takes as a JSON string in a packet, quotes included. Bytes
// that are not UTF-8 count as the replacement character the encoder writes.
std::size_t encodedStringSize(std::string_view text) noexcept;

struct CutText {
    std::string_view text;
    bool cut = false;         // something was left out
    bool overBudget = false;  // the byte budget, not the character limit, cut it
};

// The longest prefix of whole user-perceived characters (grapheme clusters)
// of the UTF-8 `text` holding at most `maxCharacters` of them and taking at
// most `maxEncodedBytes` once encoded (without the quotes).
CutText cutText(std::string_view text, std::size_t maxCharacters, std::size_t maxEncodedBytes);

// Removes white space and line breaks from the end only.
std::string_view trimTrailingWhitespace(std::string_view text) noexcept;

// Checks UTF-8 that arrives in pieces: a character split between two pieces
// is carried over to the next.
class Utf8StreamCheck {
public:
    void feed(std::string_view piece);
    // True when every byte fed so far is well-formed UTF-8 and nothing is
    // left incomplete.
    bool validAtEnd() const noexcept { return valid_ && carry_.empty(); }
    // True when the bytes fed so far are a well-formed prefix.
    bool validSoFar() const noexcept { return valid_; }

private:
    std::string carry_;
    bool valid_ = true;
};

using bexil::completeUtf8Prefix;

}  // namespace bexil::workspace
