#pragma once

#include <string>
#include <string_view>

namespace bexil {

// The text in single quotes for a POSIX shell, each inner quote written as
// '\'', so any text reaches the command as one word, nothing in it expanded.
inline std::string shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace bexil
