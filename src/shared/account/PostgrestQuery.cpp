/*
 * Builds PostgREST filter expressions and query strings with two layers of escaping. List members
 * are quoted while a filter is made, and the finished expression is percent-encoded when the query
 * string is built, so expressions must be passed on unencoded.
 */
#include "shared/account/PostgrestQuery.hpp"

namespace bexil {

// The values "a,b" and "c" give in.("a,b",c); an empty vector gives in.().
Filter Filter::in(std::string column, const std::vector<std::string>& values) {
    std::string list = "in.(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) list.push_back(',');
        list += quoteListMember(values[i]);
    }
    list.push_back(')');
    return {std::move(column), std::move(list)};
}

Filter Filter::is(std::string column, IsValue value) {
    switch (value) {
    case IsValue::null: return {std::move(column), "is.null"};
    case IsValue::isTrue: return {std::move(column), "is.true"};
    case IsValue::isFalse: return {std::move(column), "is.false"};
    }
    // Reached just for a value outside the enumerators.
    return {std::move(column), "is.null"};
}

std::string quoteListMember(std::string_view value) {
    // An empty member needs quotes, or a list holding it would look like an empty list.
    bool plain = !value.empty();
    // Unsigned, so UTF-8 bytes from 0x80 up do not compare as negative and force quotes.
    for (unsigned char c : value)
        if (c == ',' || c == '.' || c == ':' || c == '(' || c == ')' || c == '"' || c == '\\' || c <= ' ')
            plain = false;
    if (plain) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string encodeQueryComponent(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works byte by byte: "/" (0x2F) becomes %2F, and "é" becomes %C3%A9.
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '~' || c == '.' || c == '*' || c == '(' || c == ')' || c == ',' || c == ':';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

std::string buildQueryString(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (auto& [key, value] : params) {
        if (!out.empty()) out.push_back('&');
        out += encodeQueryComponent(key);
        out.push_back('=');
        out += encodeQueryComponent(value);
    }
    return out;
}

}  // namespace bexil
