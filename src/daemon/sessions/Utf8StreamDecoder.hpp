#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whole texts are checked with isValidUtf8.
#include "shared/util/UnicodeText.hpp"

namespace bexil::terminal {

// Turns a byte stream read in arbitrary chunks into valid UTF-8 text. A
// character split across two chunks is carried over whole; bytes that can
// never form a character become U+FFFD, so a stray byte costs one character
// and not the output around it.
class Utf8StreamDecoder {
public:
    // Appends the text decoded from `bytes` to `out`; the tail of an
    // unfinished character is kept for the next call.
    void decode(std::string_view bytes, std::string& out);
    // The stream has ended: an unfinished character becomes U+FFFD.
    void finish(std::string& out);

    std::size_t pendingBytes() const noexcept { return carryLength_; }

private:
    char carry_[4] = {};
    std::size_t carryLength_ = 0;
};

}  // namespace bexil::terminal
