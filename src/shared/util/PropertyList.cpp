/*
 * Parses an XML property list whose root is a dictionary, in one forward pass, keeping the root's
 * keys and the text of its string values. A Reader holds the input, a cursor and the nesting
 * depth. Its document method walks the prolog, an optional plist wrapper and the root, while
 * readValue, dict and array call one another for nested values. The first failure ends the parse
 * with no result; nothing is retried, so helpers may leave the cursor midway when they fail.
 */
#include "shared/util/PropertyList.hpp"

#include <cstdint>
#include <utility>

#include "shared/util/Utf8Encoding.hpp"

namespace bexil {

// Gives nothing both for a missing key and for a key whose value is not a string. An empty string
// is still a value. The view points into `entries` and lasts only as long as that entry.
std::optional<std::string_view> PropertyListDictionary::text(std::string_view key) const {
    auto it = entries.find(key);
    if (it == entries.end() || !it->second) return std::nullopt;
    return std::string_view(*it->second);
}

namespace {

// Deeper nesting than any real property list has; it bounds the recursion.
constexpr int kMaxDepth = 128;

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and are accepted without decoding. The
// cast matters where char is signed, since such bytes would compare as negative.
bool isNameStart(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool isNameChar(char c) noexcept { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters XML allows in a document.
bool isXmlChar(std::uint32_t cp) noexcept {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// `name` is a view into the input, so a Tag must not outlive it.
struct Tag {
    std::string_view name;
    bool selfClosing = false;
};

// Serves one call of document. The cursor never passes the end of the input, a rule to keep in new
// code: substr throws beyond the end, and many methods here are noexcept.
class Reader {
public:
    explicit Reader(std::string_view xml) : s_(xml) {}

    std::optional<PropertyListDictionary> document() {
        if (startsWith("\xEF\xBB\xBF")) pos_ += 3;
        // The <?xml ...?> declaration is skipped here as a processing instruction, so the encoding
        // it names has no effect.
        if (!skipMisc()) return std::nullopt;
        if (startsWith("<!DOCTYPE")) {
            if (!skipDoctype() || !skipMisc()) return std::nullopt;
        }
        auto tag = openTag();
        if (!tag) return std::nullopt;
        // The wrapper is optional: a bare <dict> is accepted as the root too.
        bool wrapped = tag->name == "plist";
        if (wrapped) {
            // A self-closing <plist/> has no root value to read.
            if (tag->selfClosing || !skipMisc()) return std::nullopt;
            tag = openTag();
            if (!tag) return std::nullopt;
        }
        if (tag->name != "dict") return std::nullopt;
        PropertyListDictionary root;
        std::optional<std::string> ignored;
        // Only the root passes a dictionary to fill. <dict/> succeeds and leaves it empty.
        if (!readValue(*tag, ignored, &root)) return std::nullopt;
        if (wrapped && (!skipMisc() || !closeTag("plist"))) return std::nullopt;
        if (!skipMisc() || pos_ != s_.size()) return std::nullopt;
        return root;
    }

private:
    // At the end of the input substr gives an empty view, which matches no non-empty text, so
    // callers need no bounds check first.
    bool startsWith(std::string_view text) const noexcept { return s_.substr(pos_, text.size()) == text; }

    bool skipPast(std::string_view end) noexcept {
        auto at = s_.find(end, pos_);
        if (at == std::string_view::npos) return false;
        pos_ = at + end.size();
        return true;
    }

    void skipSpace() noexcept {
        while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
    }

    // White space, comments and processing instructions between elements.
    bool skipMisc() noexcept {
        while (true) {
            skipSpace();
            if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (startsWith("<?")) {
                if (!skipPast("?>")) return false;
            } else {
                return true;
            }
        }
    }

    // The document type declaration, with its internal subset if any.
    bool skipDoctype() noexcept {
        // A '>' inside quotes or brackets does not end the declaration. In <!DOCTYPE plist
        // [<!ENTITY a "x>y">]> the first is quoted, the second is within the brackets, and the
        // third ends it. Entities declared there are not kept, so a reference to one fails later
        // in entity.
        int brackets = 0;
        char quote = 0;
        for (; pos_ < s_.size(); ++pos_) {
            char c = s_[pos_];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                // Returning skips the loop's own increment, so the '>' is stepped over here.
                ++pos_;
                return true;
            }
        }
        return false;
    }

    std::optional<Tag> openTag() noexcept {
        // Asking for a name right after '<' also turns away end tags, comments and declarations.
        if (pos_ + 1 >= s_.size() || s_[pos_] != '<' || !isNameStart(s_[pos_ + 1])) return std::nullopt;
        ++pos_;
        std::size_t start = pos_;
        while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
        Tag tag{s_.substr(start, pos_ - start)};
        // Attributes are skipped: no value this reader keeps depends on them.
        while (true) {
            // Noted before the space is skipped, because an attribute must be set off by white
            // space: a="1"b="2" is refused, while '>' and '/>' may follow directly.
            bool spaced = pos_ < s_.size() && isSpace(s_[pos_]);
            skipSpace();
            if (startsWith(">")) {
                ++pos_;
                return tag;
            }
            if (startsWith("/>")) {
                pos_ += 2;
                tag.selfClosing = true;
                return tag;
            }
            if (!spaced || pos_ >= s_.size() || !isNameStart(s_[pos_])) return std::nullopt;
            while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
            skipSpace();
            if (!startsWith("=")) return std::nullopt;
            ++pos_;
            skipSpace();
            if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return std::nullopt;
            char quote = s_[pos_++];
            auto end = s_.find(quote, pos_);
            // XML forbids a raw '<' in an attribute value; refusing it also stops a missing quote
            // from swallowing the tags that follow.
            if (end == std::string_view::npos || s_.substr(pos_, end - pos_).find('<') != std::string_view::npos)
                return std::nullopt;
            pos_ = end + 1;
        }
    }

    bool closeTag(std::string_view name) noexcept {
        if (!startsWith("</")) return false;
        pos_ += 2;
        if (!startsWith(name)) return false;
        pos_ += name.size();
        skipSpace();
        // Only white space may stand between name and '>', so </dictionary> does not close a dict.
        if (!startsWith(">")) return false;
        ++pos_;
        return true;
    }

    // One entity reference at '&', appended decoded.
    bool entity(std::string& out) {
        auto end = s_.find(';', pos_);
        // Bounds the length of a reference. The largest code point, written &#1114111;, has its
        // semicolon 9 places after the '&', so this leaves room for a few leading zeros.
        if (end == std::string_view::npos || end - pos_ > 12) return false;
        auto name = s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [entityName, c] : kNamed) {
            if (name == entityName) {
                out.push_back(c);
                return true;
            }
        }
        if (name.size() < 2 || name[0] != '#') return false;
        // Only a lower-case x marks hexadecimal; in &#X41; the X fails as a digit.
        bool hex = name[1] == 'x';
        auto digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        std::uint32_t cp = 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            // Checked after each digit so that cp cannot overflow: from at most 0x10FFFF, one more
            // hexadecimal digit still fits 32 bits. For &#x41; cp goes 4, then 4 * 16 + 5 - 4 =
            // 65, the letter A.
            if (cp > 0x10FFFF) return false;
        }
        if (!isXmlChar(cp)) return false;
        appendUtf8(out, cp);
        return true;
    }

    // The character data of an element up to and including its end tag.
    // Line ends read as a single line feed, as in any XML reader.
    std::optional<std::string> content(std::string_view name) {
        // Pieces are joined in order, and comments between them vanish: a<!-- x -->b reads as
        // "ab".
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '<') {
                if (startsWith("<![CDATA[")) {
                    pos_ += 9;
                    auto end = s_.find("]]>", pos_);
                    if (end == std::string_view::npos) return std::nullopt;
                    // CDATA is taken literally, so an '&' in it stays an '&'; only line ends are
                    // changed.
                    appendNormalised(out, s_.substr(pos_, end - pos_));
                    pos_ = end + 3;
                } else if (startsWith("<!--")) {
                    if (!skipPast("-->")) return std::nullopt;
                } else if (startsWith("<?")) {
                    if (!skipPast("?>")) return std::nullopt;
                } else if (startsWith("</")) {
                    if (!closeTag(name)) return std::nullopt;
                    return out;
                } else {
                    // A child element is not allowed inside text.
                    return std::nullopt;
                }
            } else if (c == '&') {
                // A decoded character skips the line-end step, so &#13; stays a carriage return.
                if (!entity(out)) return std::nullopt;
            } else {
                std::size_t start = pos_;
                while (pos_ < s_.size() && s_[pos_] != '<' && s_[pos_] != '&') ++pos_;
                appendNormalised(out, s_.substr(start, pos_ - start));
            }
        }
        // The input ended before the end tag.
        return std::nullopt;
    }

    static void appendNormalised(std::string& out, std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A CR LF pair and a lone CR each become one line feed: "a\r\nb\rc" gives "a\nb\nc".
            if (text[i] == '\r') {
                out.push_back('\n');
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            } else {
                out.push_back(text[i]);
            }
        }
    }

    // The value whose open tag has just been read. `text` receives the text
    // of a <string>; `entries`, when given, the entries of a <dict>.
    bool readValue(const Tag& tag, std::optional<std::string>& text, PropertyListDictionary* entries) {
        text.reset();
        // The root counts as the first level, so 128 nested values are read and a 129th fails the
        // parse.
        if (depth_ >= kMaxDepth) return false;
        ++depth_;
        // Kept as a separate call so that each of its many returns passes the decrement below.
        bool ok = readValueAtDepth(tag, text, entries);
        --depth_;
        return ok;
    }

    bool readValueAtDepth(const Tag& tag, std::optional<std::string>& text, PropertyListDictionary* entries) {
        auto name = tag.name;
        if (name == "string") {
            if (tag.selfClosing) {
                // Makes <string/> an empty text, distinct from no text, which stands for a value
                // of another type.
                text.emplace();
                return true;
            }
            text = content(name);
            return text.has_value();
        }
        // Nothing may stand between the tags, not even a space.
        if (name == "true" || name == "false") return tag.selfClosing || closeTag(name);
        // The content must be well formed but is not checked as a number, date or data, and it is
        // dropped: `text` stays empty, so the key is kept without a text.
        if (name == "integer" || name == "real" || name == "date" || name == "data")
            return tag.selfClosing || content(name).has_value();
        if (name == "array") return tag.selfClosing || array();
        if (name == "dict") return tag.selfClosing || dict(entries);
        return false;
    }

    bool dict(PropertyListDictionary* entries) {
        while (true) {
            if (!skipMisc()) return false;
            if (startsWith("</")) return closeTag("dict");
            auto keyTag = openTag();
            if (!keyTag || keyTag->name != "key") return false;
            std::string key;
            if (!keyTag->selfClosing) {
                auto k = content("key");
                if (!k) return false;
                key = std::move(*k);
            }
            if (!skipMisc()) return false;
            auto valueTag = openTag();
            // A key without a value fails here, since openTag refuses the </dict> that follows it.
            if (!valueTag) return false;
            std::optional<std::string> text;
            // Nested dictionaries are only checked, never kept.
            if (!readValue(*valueTag, text, nullptr)) return false;
            // When a key repeats, the last value wins, even if it has no text and replaces one
            // that had.
            if (entries) entries->entries.insert_or_assign(std::move(key), std::move(text));
        }
    }

    // Elements are checked and discarded. Each goes through readValue, so arrays count towards the
    // depth limit as dictionaries do.
    bool array() {
        while (true) {
            if (!skipMisc()) return false;
            if (startsWith("</")) return closeTag("array");
            auto tag = openTag();
            if (!tag) return false;
            std::optional<std::string> text;
            if (!readValue(*tag, text, nullptr)) return false;
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

std::optional<PropertyListDictionary> parsePropertyList(std::string_view xml) { return Reader(xml).document(); }

}  // namespace bexil
