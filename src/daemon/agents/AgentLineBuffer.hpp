#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexil::agents {

// The line buffer of an agent driver: output chunks in, whole lines out, each
// trimmed of surrounding white space, empty lines skipped.
//
// It frames bytes, not text: a line feed byte never occurs inside a UTF-8
// sequence, so a character split between two reads is joined again before
// its line is handed on.
class AgentLineBuffer {
public:
    // Appends one chunk and returns the lines it completed, in order.
    std::vector<std::string> append(std::string_view chunk);

    // Takes what is left (trimmed) as a last line, if it is not empty, and
    // leaves the buffer empty.
    std::optional<std::string> flush();

    void clear();
    bool empty() const { return buffer_.empty(); }
    const std::string& pending() const { return buffer_; }

private:
    std::string buffer_;
};

}  // namespace bexil::agents
