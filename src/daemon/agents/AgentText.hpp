#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/util/UnicodeText.hpp"

namespace bexil::agents {

// Text helpers shared by the drivers' output paths.
namespace text {

// Decodes the code point at `at`; nothing when the bytes there are not
// well-formed UTF-8. `length` receives the sequence's byte count.
std::optional<char32_t> decodeAt(std::string_view s, std::size_t at, std::size_t& length) noexcept;

using bexil::isValidUtf8;

// Code points of UTF-8 text, taking every byte that does not continue a
// sequence as one; for log lines.
std::size_t codePointCount(std::string_view s) noexcept;

// Unicode white space (the White_Space property) and line breaks.
bool isWhitespace(char32_t c) noexcept;
bool isLineBreak(char32_t c) noexcept;

// Without white space and line breaks at both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view s) noexcept;

// The first `limit` user-perceived characters (grapheme clusters) of `s`.
std::string_view prefixCharacters(std::string_view s, std::size_t limit);

// A failure as a person reads it: the CLIs pass a model API's error body on
// as it came ({"error": {"message": ...}}); its message, else `s` itself.
std::string readableFailure(std::string_view s);

}  // namespace text
}  // namespace bexil::agents
