#pragma once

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

}  // namespace bexil
