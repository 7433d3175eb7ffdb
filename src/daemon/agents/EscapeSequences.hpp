#pragma once

#include <string>
#include <string_view>

namespace bexil::agents {

// Removes terminal escapes from CLI output, in three passes: control
// sequences (ESC "[" digits, ";" or "?", then one character from "@" to
// "~"), operating-system commands (ESC "]" up to BEL or ESC "\"), then every
// ESC left over.
std::string removeEscapeSequences(std::string_view text);

}  // namespace bexil::agents
