#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace bexil::agents {

// Cuts a streamed agent message into sentences and lines as its deltas
// arrive, so the phone sees text sentence by sentence.
//
// A sentence ends at a full stop followed by one space and a character that
// starts a new sentence: a letter A to Z, a character from U+00C0 to U+024F,
// a backtick, a double quote or a left square bracket. "3.5 million" and
// "e.g. foo" are therefore not cut. A line feed ends a line. Whichever of the
// two comes first is cut first.
class CodexSentenceSplitter {
public:
    // Appends a delta and passes every piece it completes to `emit`, trimmed
    // and only when not empty. A sentence keeps its full stop; the space after
    // it and a line feed are dropped.
    void append(std::string_view delta, const std::function<void(std::string_view)>& emit);

    // Takes the text still waiting (trimmed) and empties the splitter.
    std::string takeRest();

    void clear();
    std::string_view pending() const { return std::string_view(buffer_).substr(start_); }

private:
    std::string buffer_;
    // Where the waiting text begins inside buffer_, and where the next search
    // resumes: text before it holds no cut.
    std::size_t start_ = 0;
    std::size_t scanFrom_ = 0;
};

}  // namespace bexil::agents
