#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bexil {

// Text helpers the records share; all work on UTF-8 and on Unicode scalars,
// not bytes.

// Removes white space and line breaks (Unicode White_Space) from both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Full Unicode lower-case mapping, independent of the user's locale.
std::string lowercased(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view text) noexcept;

// The length of the longest prefix of `bytes` that ends on a character
// boundary (drops a trailing incomplete sequence of at most three bytes),
// for a text cut at a byte count.
std::size_t completeUtf8Prefix(std::string_view bytes) noexcept;

// Hands `visit` the byte offset at which each character (extended grapheme
// cluster) of the UTF-8 `text` ends, in order, until it returns false. False
// when ICU's character break iterator cannot be had: nothing was visited.
bool forEachCharacterEnd(std::string_view text, const std::function<bool(std::size_t end)>& visit);

}  // namespace bexil
