#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bexil {

// One row filter of a table request: `column=<operator>.<operand>`. Values
// are data, never syntax: the query string is percent-encoded, and members
// of a list are quoted, so no value can add, end or change a filter.
class Filter {
public:
    enum class IsValue { null, isTrue, isFalse };

    static Filter eq(std::string column, std::string value) { return {std::move(column), "eq." + value}; }
    static Filter neq(std::string column, std::string value) { return {std::move(column), "neq." + value}; }
    static Filter gt(std::string column, std::string value) { return {std::move(column), "gt." + value}; }
    static Filter gte(std::string column, std::string value) { return {std::move(column), "gte." + value}; }
    static Filter lt(std::string column, std::string value) { return {std::move(column), "lt." + value}; }
    static Filter lte(std::string column, std::string value) { return {std::move(column), "lte." + value}; }
    static Filter in(std::string column, const std::vector<std::string>& values);
    static Filter is(std::string column, IsValue value);

    const std::string& column() const noexcept { return column_; }
    // The decoded parameter value, such as `in.("a,b",c)`.
    const std::string& expression() const noexcept { return expression_; }

private:
    Filter(std::string column, std::string expression)
        : column_(std::move(column)), expression_(std::move(expression)) {}
    std::string column_;
    std::string expression_;
};

struct Order {
    std::string column;
    bool ascending = true;
    // Rows without a value come after all others.
    bool nullsLast = false;
};

struct SelectQuery {
    std::string columns = "*";
    std::vector<Filter> filters;
    std::vector<Order> order;
    std::optional<std::size_t> limit;
    // Asks for exactly one row as an object instead of an array; zero or
    // several rows are an error.
    bool single = false;
};

// A list member as PostgREST reads it: bare when plain, else in double
// quotes with '"' and '\' escaped.
std::string quoteListMember(std::string_view value);

// Percent-encodes everything but unreserved characters and the punctuation
// that filter syntax uses ("*", "(", ")", ",", ".", ":").
std::string encodeQueryComponent(std::string_view text);

// "key=value&..." with both sides encoded.
std::string buildQueryString(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace bexil
