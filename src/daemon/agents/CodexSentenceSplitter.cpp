/*
 * Scans streamed text once, byte by byte, and hands on each sentence or line as soon as its end is
 * certain. Appending resumes where the last scan stopped, while the start of the waiting text
 * moves only when a piece is cut. What is still waiting at the end of a message has to be fetched
 * with takeRest, since a final full stop with nothing after it is not cut.
 */
#include "daemon/agents/CodexSentenceSplitter.hpp"

#include "daemon/agents/AgentText.hpp"

namespace bexil::agents {
namespace {

// Whether the character at `i` may begin a sentence after ". ".
bool startsSentence(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'A' && c <= 'Z') || c == '`' || c == '"' || c == '[') return true;
    // U+00C0..U+024F are the two-byte sequences C3 80 .. C9 8F.
    if (c >= 0xC3 && c <= 0xC9 && i + 1 < s.size()) {
        auto c2 = static_cast<unsigned char>(s[i + 1]);
        if ((c2 & 0xC0) != 0x80) return false;
        // Joins the payload bits of the two bytes: C3 89 gives (3 << 6) | 9 = 0xC9 and passes,
        // while C9 90 gives 0x250 and is refused.
        unsigned cp = ((c & 0x1Fu) << 6) | (c2 & 0x3Fu);
        return cp >= 0xC0 && cp <= 0x24F;
    }
    return false;
}

}  // namespace

void CodexSentenceSplitter::append(std::string_view delta, const std::function<void(std::string_view)>& emit) {
    buffer_.append(delta);
    // This view points into buffer_, so `emit` must not append to or clear this splitter while the
    // loop runs.
    const std::string_view s(buffer_);
    std::size_t i = scanFrom_;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\n') {
            auto piece = text::trimWhitespaceAndNewlines(s.substr(start_, i - start_));
            if (!piece.empty()) emit(piece);
            start_ = i = i + 1;
            continue;
        }
        if (c == '.') {
            // Stops on the full stop itself, so the next delta looks at it again. After "Done."
            // the scan rests at 4; once " N" arrives, index 6 exists and "Done." is cut.
            if (i + 2 >= s.size()) break;  // the break may still complete
            if (s[i + 1] == ' ' && startsSentence(s, i + 2)) {
                auto piece = text::trimWhitespaceAndNewlines(s.substr(start_, i + 1 - start_));
                if (!piece.empty()) emit(piece);
                start_ = i = i + 2;
                continue;
            }
        }
        ++i;
    }
    scanFrom_ = i;
    // Keep the buffer from growing with text already handed on.
    if (start_ > 4096 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        scanFrom_ -= start_;
        start_ = 0;
    }
}

std::string CodexSentenceSplitter::takeRest() {
    // Copied into a string before clear, because pending is a view into the buffer being emptied.
    std::string rest(text::trimWhitespaceAndNewlines(pending()));
    clear();
    return rest;
}

void CodexSentenceSplitter::clear() {
    buffer_.clear();
    start_ = 0;
    scanFrom_ = 0;
}

}  // namespace bexil::agents
