/*
 * Strips terminal escapes by copying the text through three passes, each with its own matcher. A
 * matcher gets the position of an ESC and returns how many bytes to drop there, or 0 to keep the
 * ESC and go on behind it. Sequences cut off at the end of the text match nothing, so they lose
 * just their ESC in the last pass.
 */
#include "daemon/agents/EscapeSequences.hpp"

#include <cstring>

namespace bexil::agents {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool isParameter(char c) noexcept { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }
bool isFinal(char c) noexcept { return c >= '@' && c <= '~'; }

// Copies `in` to `out`, asking `match` at every ESC how many bytes the
// sequence there spans (0: no match).
template <class Match>
void pass(std::string_view in, std::string& out, Match match) {
    out.clear();
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const void* hit = std::memchr(in.data() + i, kEsc, in.size() - i);
        std::size_t at = hit ? static_cast<const char*>(hit) - in.data() : in.size();
        out.append(in.data() + i, at - i);
        if (at == in.size()) break;
        std::size_t span = match(in, at);
        if (span == 0) {
            out.push_back(kEsc);
            i = at + 1;
        } else {
            i = at + span;
        }
    }
}

std::size_t controlSequence(std::string_view s, std::size_t at) noexcept {
    std::size_t i = at + 1;
    if (i >= s.size() || s[i] != '[') return 0;
    ++i;
    while (i < s.size() && isParameter(s[i])) ++i;
    // For ESC "[31m" at 0 the loop stops on "m" at 4, and the span is 5.
    if (i < s.size() && isFinal(s[i])) return i + 1 - at;
    return 0;
}

std::size_t operatingSystemCommand(std::string_view s, std::size_t at) noexcept {
    std::size_t i = at + 1;
    if (i >= s.size() || s[i] != ']') return 0;
    ++i;
    while (i < s.size() && s[i] != kBel && s[i] != kEsc) ++i;
    if (i >= s.size()) return 0;
    if (s[i] == kBel) return i + 1 - at;
    if (i + 1 < s.size() && s[i + 1] == '\\') return i + 2 - at;
    return 0;
}

}  // namespace

std::string removeEscapeSequences(std::string_view text) {
    if (text.empty() || !std::memchr(text.data(), kEsc, text.size())) return std::string(text);
    std::string first, second;
    pass(text, first, controlSequence);
    // Runs second so that a color code inside a command's text is already gone; its ESC would
    // otherwise end the match early.
    pass(first, second, operatingSystemCommand);
    // `first` can be the output again, since the input is now `second`.
    pass(second, first, [](std::string_view, std::size_t) -> std::size_t { return 1; });
    return first;
}

}  // namespace bexil::agents
