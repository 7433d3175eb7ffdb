/*
 * Reads the text of one git config file and collects the values it gives a single key. ConfigChars
 * hands out characters with line ends made uniform, and findGitConfigValues walks them, passing
 * the same reader to readSection after a "[" and to readValue after a "=". Each helper leaves the
 * reader just behind what it consumed, so the order of reads is the parser's state. Text that a
 * helper or the main loop cannot accept makes the whole answer not understood, and values already
 * found are dropped.
 */
#include "daemon/workspace/GitConfigText.hpp"

namespace bexil::workspace {
namespace {

// Reads characters as git's config parser does: CR LF is LF, and the end
// of the text reads as one last LF.
class ConfigChars {
public:
    explicit ConfigChars(std::string_view text) : text_(text) {}

    // `eof_` is set only by a read past the end, so a text that ends in LF yields that LF first
    // and then one more with eof() true. A CR without an LF behind it is returned as it is.
    char next() {
        if (at_ >= text_.size()) {
            eof_ = true;
            return '\n';
        }
        char c = text_[at_++];
        if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = text_[at_++];
        return c;
    }
    bool eof() const { return eof_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    bool eof_ = false;
};

// Vertical tab and form feed do not count as space here, unlike in std::isspace, and the result
// does not hang on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// An underscore is no key character: "a_b = 1" stops at "_", which is not "=", and the text is not
// understood.
bool isKeyChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// `[section]`, `[section.sub]` (all in lower case) or `[section "Sub"]`,
// after the '['. False where git reports a bad line.
bool readSection(ConfigChars& in, std::string& name) {
    for (;;) {
        char c = in.next();
        if (in.eof()) return false;
        if (c == ']') return !name.empty();
        if (isSpace(c)) {
            do {
                if (c == '\n') return false;
                c = in.next();
            } while (isSpace(c));
            if (c != '"') return false;
            // The quoted part keeps its case: [Remote "Origin"] gives "remote.Origin", while
            // [Remote.Origin] gives "remote.origin".
            name += '.';
            for (;;) {
                c = in.next();
                if (c == '\n') return false;
                if (c == '"') break;
                // The backslash is dropped and the next character taken literally, so \" is a
                // quote and \t is the letter t, unlike in readValue.
                if (c == '\\') {
                    c = in.next();
                    if (c == '\n') return false;
                }
                name += c;
            }
            return in.next() == ']' && !name.empty();
        }
        if (!isKeyChar(c) && c != '.') return false;
        name += lower(c);
    }
}

// The value after '=': outer white space dropped, inner runs kept as
// spaces, quotes removed, comments cut, escapes and continuations read.
std::optional<std::string> readValue(ConfigChars& in) {
    std::string value;
    bool quote = false, comment = false;
    std::size_t spaces = 0;
    for (;;) {
        char c = in.next();
        if (c == '\n') {
            if (quote) return std::nullopt;
            return value;
        }
        if (comment) continue;
        if (isSpace(c) && !quote) {
            // Spaces are only counted until another character follows, which drops those at the
            // end. "  a  b  # c" gives "a  b", and a tab between words becomes one space.
            if (!value.empty()) ++spaces;
            continue;
        }
        if (!quote && (c == ';' || c == '#')) {
            comment = true;
            continue;
        }
        // Runs before the quote and escape cases, so spaces ahead of either are kept: a, space,
        // then an empty pair of quotes gives "a ".
        value.append(spaces, ' ');
        spaces = 0;
        if (c == '\\') {
            c = in.next();
            switch (c) {
            // Goes on with the outer loop, with `quote` and the value unchanged. Leading space on
            // the next line is counted as inner space once the value has begun.
            case '\n': continue;  // a continuation line
            case 't': c = '\t'; break;
            case 'b': c = '\b'; break;
            case 'n': c = '\n'; break;
            case '\\':
            case '"': break;
            default: return std::nullopt;
            }
            value += c;
            continue;
        }
        if (c == '"') {
            quote = !quote;
            continue;
        }
        value += c;
    }
}

// Expects the name from readSection, where [includeIf "onbranch:x"] has become
// "includeif.onbranch:x".
bool isInclude(std::string_view section) {
    return section == "include" || section.starts_with("include.") || section.starts_with("includeif.");
}

}  // namespace

GitConfigValues findGitConfigValues(std::string_view text, std::string_view key) {
    GitConfigValues found;
    auto unknown = [] { return GitConfigValues{false, {}}; };
    if (text.find('\0') != text.npos) return unknown();
    constexpr std::string_view kBom = "\xef\xbb\xbf";
    if (text.starts_with(kBom)) {
        text.remove_prefix(kBom.size());
    } else if (!text.empty() && text.front() == kBom.front()) {
        return unknown();
    }
    ConfigChars in(text);
    std::string section;
    bool comment = false;
    for (;;) {
        char c = in.next();
        if (c == '\n') {
            if (in.eof()) return found;
            comment = false;
            continue;
        }
        if (comment || isSpace(c)) continue;
        if (c == '#' || c == ';') {
            comment = true;
            continue;
        }
        if (c == '[') {
            section.clear();
            if (!readSection(in, section)) return unknown();
            if (isInclude(section)) return unknown();
            // The rest of the line is still read, so "[core] bare = true" sets a key on the
            // section's own line.
            continue;
        }
        // A key before any section is left to git.
        if (!isAlpha(c) || section.empty()) return unknown();
        std::string name = section + '.';
        name += lower(c);
        for (;;) {
            c = in.next();
            if (in.eof() || !isKeyChar(c)) break;
            name += lower(c);
        }
        while (c == ' ' || c == '\t') c = in.next();
        std::optional<std::string> value;
        if (c != '\n') {
            if (c != '=') return unknown();
            value = readValue(in);
            if (!value) return unknown();
        }
        // Compared only after the value was read, so bad syntax under any other key still makes
        // the text not understood. "key =" adds an empty string, a bare "key" adds nullopt.
        if (name == key) found.values.push_back(std::move(value));
        if (in.eof()) return found;
    }
}

}  // namespace bexil::workspace
