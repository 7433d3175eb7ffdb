#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexil::testing::standin {

enum class FilterOp { eq, neq, gt, gte, lt, lte, is, in };

// One "column=op.value" condition; every condition of a query must hold.
struct Filter {
    std::string column;
    FilterOp op = FilterOp::eq;
    bool negated = false;           // "not.op.value"
    std::string value;              // the text after "op.", decoded
    std::vector<std::string> list;  // the members of "in.(…)"
};

struct OrderTerm {
    std::string column;
    bool descending = false;
    std::optional<bool> nullsFirst;  // none: nulls last ascending, first descending
};

struct SelectItem {
    std::string column;  // "*" for every column
    std::string alias;   // the key in the answer
};

// The query string of a table request in PostgREST's syntax.
struct TableQuery {
    std::vector<Filter> filters;
    std::vector<OrderTerm> order;
    std::optional<std::size_t> limit;
    std::optional<std::size_t> offset;
    std::vector<SelectItem> select;       // empty: every column
    std::vector<std::string> onConflict;  // empty: the primary key
};

// Parses and percent-decodes the raw query; a malformed parameter throws
// HttpError with PostgREST's 400 "PGRST100" answer.
TableQuery parseTableQuery(std::string_view rawQuery);

// The members of an "in" list body, "(a,\"b,c\")": values holding "," or ")"
// come in double quotes, with "\" escaping the next character.
std::optional<std::vector<std::string>> parseInList(std::string_view text);

}  // namespace bexil::testing::standin
