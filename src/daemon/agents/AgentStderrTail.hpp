#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace bexil::agents {

// The last lines an agent CLI wrote to standard error, bounded in count and
// length, so a CLI that refuses to start can say why.
class AgentStderrTail {
public:
    static constexpr std::size_t kMaxLines = 8;
    static constexpr std::size_t kMaxLineLength = 400;

    void append(std::string_view chunk);
    // The kept lines, oldest first, joined with line breaks; the unfinished
    // last line counts too.
    std::string text() const;
    bool empty() const { return lines_.empty() && partial_.empty(); }

private:
    void push(std::string line);

    std::deque<std::string> lines_;
    std::string partial_;
};

}  // namespace bexil::agents
