/*
 * Turns the raw query string of a table request into a TableQuery. parseTableQuery takes the
 * decoded pairs one by one and hands each value to the parser for its name; a name it does not
 * know is taken as a column filter. The parsers cut their text at "," or "." and check the pieces,
 * and text they cannot read ends in parseFailure, which throws, so a caller gets a whole
 * TableQuery or none. parseInList is the exception: it reports bad input as nullopt and leaves the
 * error to parseFilter.
 */
#include "support/standin/PostgrestQuery.hpp"

#include "support/standin/StandinHttp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace bexil::testing::standin {
namespace {

// Does not return, so callers can go on to use the value they have just tested, such as *op in
// parseFilter. The position in the message is fixed text, not the place of the error.
[[noreturn]] void parseFailure(std::string_view what, std::string_view text, std::string_view details) {
    throwPgError(400, "PGRST100",
                 "\"failed to parse " + std::string(what) + " (" + std::string(text) + ")\" (line 1, column 1)",
                 std::string(details));
}

std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

bool isIdentifier(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// The match is exact and case-sensitive: "EQ" gives nullopt, which parseFilter turns into a 400.
std::optional<FilterOp> operatorNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, FilterOp> kOps[] = {
        {"eq", FilterOp::eq}, {"neq", FilterOp::neq}, {"gt", FilterOp::gt}, {"gte", FilterOp::gte},
        {"lt", FilterOp::lt}, {"lte", FilterOp::lte}, {"is", FilterOp::is}, {"in", FilterOp::in},
    };
    for (auto& [text, op] : kOps)
        if (text == name) return op;
    return std::nullopt;
}

// "not.in.(a,b)" sets negated and leaves "in.(a,b)", which the first dot splits into the operator
// and the value "(a,b)". Later dots belong to the value, so "eq.1.5" compares with "1.5".
Filter parseFilter(const std::string& column, const std::string& text) {
    Filter filter;
    filter.column = column;
    std::string_view rest = text;
    if (rest.starts_with("not.")) {
        filter.negated = true;
        rest.remove_prefix(4);
    }
    auto dot = rest.find('.');
    auto op = dot == std::string_view::npos ? std::nullopt : operatorNamed(rest.substr(0, dot));
    if (!op)
        parseFailure(
            "filter", text,
            "unexpected \"" + std::string(rest.substr(0, 1)) + "\" expecting \"not\" or operator (eq, gt, ...)");
    filter.op = *op;
    filter.value = std::string(rest.substr(dot + 1));
    if (filter.op == FilterOp::in) {
        auto list = parseInList(filter.value);
        if (!list) parseFailure("filter", text, "unexpected end of input expecting \"(\" and \")\"");
        filter.list = std::move(*list);
    } else if (filter.op == FilterOp::is) {
        // The lowered form is what gets stored, so "is.NULL" and "is.null" give the same filter,
        // while the error text quotes the value as it was sent.
        std::string lowered = filter.value;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lowered != "null" && lowered != "true" && lowered != "false" && lowered != "unknown")
            parseFailure("filter", text, "unexpected \"" + filter.value + "\" expecting null or trilean value");
        filter.value = lowered;
    }
    return filter;
}

std::vector<OrderTerm> parseOrder(const std::string& text) {
    std::vector<OrderTerm> terms;
    std::size_t start = 0;
    // With "<=" an empty text, or the end after a trailing comma, still gets a round with an empty
    // piece. That piece fails isIdentifier, so "a," is refused instead of being read as "a".
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = trim(std::string_view(text).substr(start, end - start));
        OrderTerm term;
        // Counts the words of one term. Word 0 is the column, a direction may only be word 1, and
        // the nulls word may follow either: "a.desc.nullslast" and "a.nullslast" pass,
        // "a.nullslast.desc" does not.
        std::size_t part = 0;
        std::size_t pos = 0;
        while (pos <= piece.size()) {
            auto dot = piece.find('.', pos);
            if (dot == std::string::npos) dot = piece.size();
            std::string word = piece.substr(pos, dot - pos);
            if (part == 0) {
                if (!isIdentifier(word))
                    parseFailure("order", text, "unexpected \"" + word + "\" expecting field name");
                term.column = word;
            } else if (word == "asc" || word == "desc") {
                if (part != 1) parseFailure("order", text, "unexpected \"" + word + "\"");
                term.descending = word == "desc";
            } else if (word == "nullsfirst" || word == "nullslast") {
                // Tests whether the optional is set, not what it holds, so a second nulls word is
                // refused even after "nullslast" has stored false.
                if (term.nullsFirst) parseFailure("order", text, "unexpected \"" + word + "\"");
                term.nullsFirst = word == "nullsfirst";
            } else {
                parseFailure(
                    "order", text,
                    "unexpected \"" + word + "\" expecting \"asc\", \"desc\", \"nullsfirst\" or \"nullslast\"");
            }
            ++part;
            pos = dot + 1;
        }
        terms.push_back(std::move(term));
        start = end + 1;
    }
    return terms;
}

std::vector<SelectItem> parseSelect(const std::string& text) {
    std::vector<SelectItem> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = trim(std::string_view(text).substr(start, end - start));
        SelectItem item;
        auto colon = piece.find(':');
        // A single colon separates alias and column: "n:name" reads column name under the key n. A
        // double colon is no alias, so "a::text" stays whole and then fails the identifier check.
        if (colon != std::string::npos && piece.compare(colon, 2, "::") != 0) {
            item.alias = trim(std::string_view(piece).substr(0, colon));
            item.column = trim(std::string_view(piece).substr(colon + 1));
        } else {
            item.column = piece;
        }
        if (item.column != "*" && !isIdentifier(item.column))
            parseFailure("select parameter", text, "unexpected \"" + item.column + "\" expecting field name");
        if (item.alias.empty())
            item.alias = item.column;
        else if (!isIdentifier(item.alias))
            parseFailure("select parameter", text, "unexpected \"" + item.alias + "\" expecting field name");
        items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

std::size_t parseCount(std::string_view what, const std::string& text) {
    std::size_t value = 0;
    // For an unsigned type from_chars takes neither a sign nor leading blanks, and it reports
    // overflow through ec. Comparing end with the end of the text refuses trailing characters, as
    // in "10x".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        parseFailure(what, text, "unexpected \"" + text + "\" expecting digit");
    return value;
}

}  // namespace

std::optional<std::vector<std::string>> parseInList(std::string_view text) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
    std::vector<std::string> members;
    std::size_t pos = 1;
    const std::size_t close = text.size() - 1;
    // "()" is an empty list. Past this point each round adds one member, so "(,)" gives two empty
    // strings.
    if (pos == close) return members;
    for (;;) {
        std::string member;
        if (text[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < close) {
                char c = text[pos++];
                // In ("x,y",z) the comma after x is copied because the scan is inside quotes; the
                // second quote ends the member, and the next comma separates it from z. An escaped
                // quote is copied here and does not end the member.
                if (c == '\\' && pos < close) {
                    member.push_back(text[pos++]);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    member.push_back(c);
                }
            }
            // A closing quote must be followed by a comma or the final bracket, so ("a"b) gives
            // nullopt.
            if (!closed || (pos != close && text[pos] != ',')) return std::nullopt;
        } else {
            while (pos < close && text[pos] != ',') {
                if (text[pos] == ')') return std::nullopt;
                member.push_back(text[pos++]);
            }
        }
        members.push_back(std::move(member));
        if (pos == close) return members;
        ++pos;  // the ","
    }
}

TableQuery parseTableQuery(std::string_view rawQuery) {
    TableQuery query;
    for (auto& [name, value] : parseQuery(rawQuery)) {
        if (name == "select")
            query.select = parseSelect(value);
        else if (name == "order")
            query.order = parseOrder(value);
        else if (name == "limit")
            query.limit = parseCount("limit parameter", value);
        else if (name == "offset")
            query.offset = parseCount("offset parameter", value);
        else if (name == "on_conflict") {
            // Reuses parseSelect for the splitting and the name check and keeps just the column. A
            // repeated on_conflict adds to the list, while a repeated select, order, limit or
            // offset replaces the earlier value.
            for (auto& item : parseSelect(value)) query.onConflict.push_back(item.column);
        } else if (name == "apikey" || name == "columns") {
            continue;
        } else {
            // Repeating a column adds another condition: "age=gte.18&age=lt.65" gives two filters
            // on age.
            query.filters.push_back(parseFilter(name, value));
        }
    }
    return query;
}

}  // namespace bexil::testing::standin
