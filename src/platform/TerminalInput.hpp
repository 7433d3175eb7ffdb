#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bexil {

// One line of standard input, without its line ending. On a terminal the
// prompt goes to standard error and the typed characters are not echoed;
// otherwise the line is read as it comes. Nothing at end of input.
std::optional<std::string> readSecretLine(std::string_view prompt);

}  // namespace bexil
