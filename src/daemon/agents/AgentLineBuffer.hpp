#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LineFramer.hpp"

namespace bexil::agents {

// The line buffer of an agent driver: output chunks in, whole lines out, each
// trimmed of surrounding white space, empty lines skipped.
//
// It frames bytes, not text: a line feed byte never occurs inside a UTF-8
// sequence, so a character split between two reads is joined again before
// its line is handed on, and a line that is not valid UTF-8 costs only
// itself, never the rest of its chunk.
class AgentLineBuffer {
public:
    // Appends one chunk and returns the lines it completed, in order.
    std::vector<std::string> append(std::string_view chunk);

    // Takes what is left (trimmed) as a last line, if it is not empty, and
    // leaves the buffer empty.
    std::optional<std::string> flush();

    void clear();
    bool empty() const { return framer_.empty(); }

private:
    LineFramer framer_;
};

}  // namespace bexil::agents
