#pragma once

#include <cstdint>
#include <string>

namespace bexil {

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void appendUtf8(std::string& out, std::uint32_t cp);

}  // namespace bexil
