#pragma once

#include "platform/Clock.hpp"
#include "support/standin/PostgrestQuery.hpp"
#include "support/standin/StandinHttp.hpp"

#include <boost/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bexil::testing::standin {

enum class ColumnType { uuid, text, timestamp, boolean, integer, json, bytea };

enum class ColumnDefault { none, randomUuid, now, callerId, value };

struct Column {
    std::string name;
    ColumnType type = ColumnType::text;
    bool notNull = false;
    ColumnDefault byDefault = ColumnDefault::none;
    boost::json::value defaultValue;
};

struct TableSchema {
    std::string name;
    std::vector<Column> columns;
    std::string ownerColumn;                       // the row belongs to the user in this column
    std::vector<std::vector<std::string>> unique;  // the first is the primary key
    bool touchesUpdatedAt = false;
    // Columns no REST read returns, orders by or compares but for equality:
    // a pending pairing's token and code, which prove a phone to the computer
    // and so must not come back to whoever holds the owner's token.
    std::vector<std::string> secretColumns = {};

    const Column* column(std::string_view name) const;
    bool isSecret(std::string_view name) const;
};

enum class Conflict { fail, merge, ignore };

// The tables of the backend, in memory. Every operation that takes a Caller
// applies the row rules: a user sees and writes only rows whose owner column
// holds their id, the anonymous key sees nothing, and the service caller
// bypasses the rules. Values are kept in the form PostgREST answers with:
// lower-case uuids, "…+00:00" timestamps, "\x…" byte strings.
class StandinTables {
public:
    explicit StandinTables(Clock& clock);

    static const TableSchema* schema(std::string_view table);
    static const std::vector<TableSchema>& schemas();

    struct Selection {
        std::vector<boost::json::object> rows;
        std::size_t total = 0;  // before offset and limit
    };
    Selection select(const TableSchema& table, const Caller& caller, const TableQuery& query) const;
    std::vector<boost::json::object> insert(const TableSchema& table, const Caller& caller,
                                            const std::vector<boost::json::object>& inputs, Conflict conflict,
                                            const std::vector<std::string>& conflictColumns);
    std::vector<boost::json::object> update(const TableSchema& table, const Caller& caller,
                                            const std::vector<Filter>& filters, const boost::json::object& changes);
    std::vector<boost::json::object> remove(const TableSchema& table, const Caller& caller,
                                            const std::vector<Filter>& filters);

    // The selected columns of a row, under their aliases; unknown columns
    // throw PostgREST's 42703 answer.
    static boost::json::object project(const TableSchema& table, const boost::json::object& row,
                                       const std::vector<SelectItem>& select);

    // Direct access for the procedures, the functions and the seeding API.
    std::vector<boost::json::object>& rowsOf(std::string_view table);
    const std::vector<boost::json::object>& rowsOf(std::string_view table) const;
    void removeOwnedBy(std::string_view userId);

    boost::json::object toJson() const;
    void load(const boost::json::object& state);

    // Timestamps as PostgreSQL writes them: microseconds, trailing zeros
    // dropped, then `zone` ("+00:00"; the auth service writes "Z").
    static std::string formatTimestamp(Timestamp time, std::string_view zone = "+00:00");
    static std::optional<Timestamp> parseTimestamp(std::string_view text);

private:
    struct CompiledFilter {
        const Column* column;
        const Filter* filter;
        boost::json::value value;
        std::vector<boost::json::value> list;
    };
    std::vector<CompiledFilter> compile(const TableSchema& table, const std::vector<Filter>& filters) const;
    static bool matches(const boost::json::object& row, const std::vector<CompiledFilter>& filters);
    static bool visible(const TableSchema& table, const Caller& caller, const boost::json::object& row);
    boost::json::value coerce(const TableSchema& table, const Column& column, const boost::json::value& input) const;
    void checkRow(const TableSchema& table, const Caller& caller, const boost::json::object& row,
                  std::string_view policy) const;
    const boost::json::object* findConflict(const TableSchema& table, const std::vector<std::string>& columns,
                                            const boost::json::object& row, const boost::json::object* self) const;

    Clock& clock_;
    std::map<std::string, std::vector<boost::json::object>, std::less<>> rows_;
};

}  // namespace bexil::testing::standin
