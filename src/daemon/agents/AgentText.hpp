#pragma once

#include <string>
#include <string_view>

namespace bexil::agents {

// Text helpers shared by the agent drivers' output and log paths. All of them
// work on UTF-8 and never cut a character in half.

// Removes white space and line breaks (ASCII and the Unicode space
// characters) at both ends.
std::string_view trimWhitespace(std::string_view text);

// The first `count` characters (code points) of `text`.
std::string_view firstCharacters(std::string_view text, std::size_t count);

// The number of characters (code points) in `text`.
std::size_t characterCount(std::string_view text);

// "true" or "false", as the drivers' log lines print flags.
inline const char* flagText(bool value) { return value ? "true" : "false"; }

}  // namespace bexil::agents
