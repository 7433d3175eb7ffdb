#include "support/standin/StandinTables.hpp"

#include "shared/util/Uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace bexil::testing::standin {
namespace {

using boost::json::value;

Column col(std::string name, ColumnType type, bool notNull = false, ColumnDefault byDefault = ColumnDefault::none,
           value defaultValue = nullptr) {
    return Column{std::move(name), type, notNull, byDefault, std::move(defaultValue)};
}

// A random id means that an insert which gives no id does not meet an existing row on this key; an
// upsert by id has to send the id itself.
Column idColumn() { return col("id", ColumnType::uuid, true, ColumnDefault::randomUuid); }
Column ownerColumn() { return col("user_id", ColumnType::uuid, true, ColumnDefault::callerId); }
Column createdAt() { return col("created_at", ColumnType::timestamp, true, ColumnDefault::now); }
Column updatedAt() { return col("updated_at", ColumnType::timestamp, true, ColumnDefault::now); }

// The order of the unique sets matters: the first is the primary key, which insert uses when no
// conflict columns are given and which error messages name "_pkey". The order of the columns is
// also the order of the cells in a newly inserted row and in the failing-row text.
std::vector<TableSchema> makeSchemas() {
    using T = ColumnType;
    std::vector<TableSchema> all;
    all.push_back({"machines",
                   {idColumn(), ownerColumn(), col("hostname", T::text, true), col("hardware_uuid", T::text),
                    col("display_name", T::text), col("local_ip", T::text), col("model_identifier", T::text),
                    col("status", T::text, true, ColumnDefault::value, "offline"), col("last_seen_at", T::timestamp),
                    createdAt(), updatedAt()},
                   "user_id",
                   {{"id"}},
                   true});
    // machine_id is a unique set of its own, so a machine has at most one token row and an upsert
    // may name machine_id as its conflict target.
    all.push_back({"machine_tokens",
                   {idColumn(), col("machine_id", T::uuid, true), ownerColumn(), col("public_key", T::bytea),
                    createdAt(), updatedAt()},
                   "user_id",
                   {{"id"}, {"machine_id"}},
                   true});
    // Both secret columns are also unique sets. They can be written and matched by equality, but
    // they are neither returned by project nor usable for sorting.
    all.push_back({"machine_pairings",
                   {idColumn(), col("machine_id", T::uuid, true), ownerColumn(), col("pairing_token", T::text, true),
                    col("connection_code", T::text, true), col("expires_at", T::timestamp, true), createdAt()},
                   "user_id",
                   {{"id"}, {"pairing_token"}, {"connection_code"}},
                   false,
                   {"pairing_token", "connection_code"}});
    all.push_back({"agent_tasks",
                   {idColumn(), ownerColumn(), col("workspace_id", T::uuid, true), col("tab_id", T::text, true),
                    col("description", T::text, true), col("status", T::text, true, ColumnDefault::value, "running"),
                    col("session_id", T::text), col("engine_type", T::text), col("error_message", T::text), createdAt(),
                    updatedAt()},
                   "user_id",
                   {{"id"}},
                   true});
    // The profile's id is itself the owner column and defaults to the caller's id. A caller can
    // therefore insert only their own profile, and a second insert without an id conflicts with
    // the first on the primary key.
    all.push_back(
        {"profiles",
         {col("id", T::uuid, true, ColumnDefault::callerId), col("email", T::text), col("display_name", T::text),
          col("avatar_url", T::text), col("voice_language", T::text, true, ColumnDefault::value, "en"),
          col("agent_permissions", T::json, true, ColumnDefault::value, boost::json::object()),
          col("onboarded", T::boolean, true, ColumnDefault::value, false), createdAt(), updatedAt()},
         "id",
         {{"id"}},
         true});
    all.push_back({"workspaces",
                   {idColumn(), ownerColumn(), col("machine_id", T::uuid, true), col("name", T::text, true),
                    col("repo_url", T::text), col("local_path", T::text, true), col("stack", T::text, true),
                    col("status", T::text, true, ColumnDefault::value, "idle"),
                    col("workspace_type", T::text, true, ColumnDefault::value, "standard"),
                    col("current_branch", T::text), col("dev_server_command", T::text), col("stream_url", T::text),
                    col("ai_context", T::text), col("config", T::json), createdAt(), updatedAt()},
                   "user_id",
                   {{"id"}},
                   true});
    all.push_back({"push_notifications",
                   {idColumn(), ownerColumn(), col("workspace_id", T::uuid), col("title", T::text, true),
                    col("body", T::text, true), col("read_at", T::timestamp), createdAt()},
                   "user_id",
                   {{"id"}},
                   false});
    return all;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, so the lambda takes each
    // character as unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A string comes back without quotes and anything else as its JSON text, so the number 5 becomes 5
// and true becomes true. Error messages and text columns both rely on this form.
std::string textOf(const value& v) { return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v); }

[[noreturn]] void badInput(std::string_view code, std::string_view type, const value& input) {
    throwPgError(400, code, fmt::format("invalid input syntax for type {}: \"{}\"", type, textOf(input)));
}

std::optional<bool> parseBool(std::string_view text) {
    auto t = lowered(text);
    if (t == "t" || t == "true" || t == "yes" || t == "on" || t == "1" || t == "y") return true;
    if (t == "f" || t == "false" || t == "no" || t == "off" || t == "0" || t == "n") return false;
    return std::nullopt;
}

bool isHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A negative, zero or positive result; both values non-null and of the column's type.
int compareValues(ColumnType type, const value& a, const value& b) {
    switch (type) {
    case ColumnType::timestamp: {
        auto ta = StandinTables::parseTimestamp(a.get_string());
        auto tb = StandinTables::parseTimestamp(b.get_string());
        return ta < tb ? -1 : (tb < ta ? 1 : 0);
    }
    // false counts as 0 and true as 1, so false sorts before true.
    case ColumnType::boolean: return int(a.get_bool()) - int(b.get_bool());
    case ColumnType::integer: {
        auto ia = a.to_number<std::int64_t>(), ib = b.to_number<std::int64_t>();
        return ia < ib ? -1 : (ib < ia ? 1 : 0);
    }
    // JSON cells compare by their serialized text, so two objects with the same members in a
    // different order count as different.
    case ColumnType::json: {
        auto sa = boost::json::serialize(a), sb = boost::json::serialize(b);
        return sa.compare(sb);
    }
    // Uuid, text and bytea cells are strings. Comparing them byte by byte works for uuid and bytea
    // because coerce writes both in lower case; an upper-case copy of the same id would not be
    // equal.
    default: {
        int c = std::string_view(a.get_string()).compare(std::string_view(b.get_string()));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    }
}

// For machine_tokens the primary key gives "machine_tokens_pkey" and the machine_id set gives
// "machine_tokens_machine_id_key", the names PostgreSQL generates by default.
std::string constraintName(const TableSchema& table, const std::vector<std::string>& columns, bool primary) {
    if (primary) return table.name + "_pkey";
    std::string name = table.name;
    for (auto& c : columns) name += "_" + c;
    return name + "_key";
}

std::string failingRow(const TableSchema& table, const boost::json::object& row) {
    std::string text;
    for (auto& column : table.columns) {
        if (!text.empty()) text += ", ";
        auto& v = row.at(column.name);
        text += v.is_null() ? "null" : textOf(v);
    }
    return "Failing row contains (" + text + ").";
}

}  // namespace

const Column* TableSchema::column(std::string_view wanted) const {
    for (auto& c : columns)
        if (c.name == wanted) return &c;
    return nullptr;
}

bool TableSchema::isSecret(std::string_view name) const {
    for (auto& c : secretColumns)
        if (c == name) return true;
    return false;
}

// An empty entry is made for each schema up front, because rowsOf throws for a name it does not
// find instead of creating it.
StandinTables::StandinTables(Clock& clock) : clock_(clock) {
    for (auto& table : schemas()) rows_[table.name];
}

// The list is built once and stays unchanged, so the TableSchema and Column pointers handed out by
// schema(), column() and compile() remain valid until the program ends.
const std::vector<TableSchema>& StandinTables::schemas() {
    static const std::vector<TableSchema> all = makeSchemas();
    return all;
}

const TableSchema* StandinTables::schema(std::string_view table) {
    for (auto& s : schemas())
        if (s.name == table) return &s;
    return nullptr;
}

std::string StandinTables::formatTimestamp(Timestamp time, std::string_view zone) {
    using namespace std::chrono;
    // floor rounds towards the past, so a time before 1970 still gets the right day and a time of
    // day that is not negative.
    auto micros = floor<microseconds>(time);
    auto day = floor<days>(micros);
    year_month_day ymd{day};
    hh_mm_ss hms{micros - day};
    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (auto fraction = hms.subseconds().count(); fraction != 0) {
        // The fraction is padded to six digits before trailing zeros go: 500000 microseconds print
        // as ".5" and 45 as ".000045". A zero fraction is left out altogether, which also keeps
        // the loop from emptying the string.
        std::string digits = fmt::format("{:06}", fraction);
        while (digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text + std::string(zone);
}

// Brings the shorter PostgreSQL spellings into one form before parseBackendDate reads them.
// "2024-01-02" becomes "2024-01-02T00:00:00", and "2024-01-02 03:04:05+02" becomes
// "2024-01-02T03:04:05+02:00". A zone already written "+02:00" has a colon third from the end and
// is left alone.
std::optional<Timestamp> StandinTables::parseTimestamp(std::string_view input) {
    std::string text(input);
    if (text.size() == 10) text += "T00:00:00";
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    // PostgreSQL also takes a zone of hours alone, "+02".
    if (text.size() >= 3) {
        auto sign = text[text.size() - 3];
        if ((sign == '+' || sign == '-') && text.size() > 19 && isHex(text.substr(text.size() - 2))) text += ":00";
    }
    return parseBackendDate(text);
}

// Returns the value in the form the column stores, or throws a 400 with PostgreSQL's error code.
// Null passes for every type, since not-null is checked later by checkRow on the whole row. Filter
// values take the same path, so a uuid filter in capitals still finds the lower-case cell.
value StandinTables::coerce(const TableSchema& table, const Column& column, const value& input) const {
    (void)table;
    if (input.is_null()) return nullptr;
    switch (column.type) {
    case ColumnType::uuid: {
        if (!input.is_string()) badInput("22P02", "uuid", input);
        auto id = parseUuid(input.get_string());
        if (!id) badInput("22P02", "uuid", input);
        return value(uuidLower(*id));
    }
    case ColumnType::text: return value(textOf(input));
    case ColumnType::timestamp: {
        if (!input.is_string()) badInput("22007", "timestamp with time zone", input);
        auto time = parseTimestamp(input.get_string());
        if (!time) badInput("22007", "timestamp with time zone", input);
        // Parsing and printing again gives equal instants equal text, whichever zone the input was
        // written in.
        return value(formatTimestamp(*time));
    }
    case ColumnType::boolean: {
        if (input.is_bool()) return input;
        if (input.is_string())
            if (auto b = parseBool(input.get_string())) return value(*b);
        badInput("22P02", "boolean", input);
    }
    case ColumnType::integer: {
        if (input.is_int64()) return input;
        // Boost.JSON parses a positive number beyond the int64 range as uint64. One that does not
        // fit in int64 falls through to badInput, so stored integers remain int64.
        if (input.is_uint64() && input.get_uint64() <= std::uint64_t(INT64_MAX))
            return value(std::int64_t(input.get_uint64()));
        if (input.is_string()) {
            std::string_view s = input.get_string();
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            // The whole string has to be consumed: "12" is taken, while "12a" stops early and is
            // refused, as is a number too large for int64.
            if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return value(n);
        }
        badInput("22P02", "integer", input);
    }
    case ColumnType::json: return input;
    case ColumnType::bytea: {
        if (!input.is_string()) badInput("22P02", "bytea", input);
        std::string_view s = input.get_string();
        // Text starting with \x is taken as hex digits and needs an even number of them. Other
        // text is taken as raw bytes, so "AB" is stored as \x4142, the same cell that the input
        // \x4142 gives.
        if (s.starts_with("\\x")) {
            auto hex = s.substr(2);
            if (hex.size() % 2 != 0 || !isHex(hex)) badInput("22P02", "bytea", input);
            return value("\\x" + lowered(hex));
        }
        if (s.find('\\') != std::string_view::npos) badInput("22P02", "bytea", input);
        std::string hex = "\\x";
        for (unsigned char c : s) hex += fmt::format("{:02x}", c);
        return value(hex);
    }
    }
    return nullptr;
}

// Resolves columns and coerces filter values once, before rows are looked at, so a bad filter
// fails even on an empty table. The result keeps pointers to the given filters, which therefore
// have to outlive it.
std::vector<StandinTables::CompiledFilter> StandinTables::compile(const TableSchema& table,
                                                                  const std::vector<Filter>& filters) const {
    std::vector<CompiledFilter> compiled;
    for (auto& filter : filters) {
        auto* column = table.column(filter.column);
        if (!column) throwPgError(400, "42703", fmt::format("column {}.{} does not exist", table.name, filter.column));
        // A secret column can only be matched by plain equality, which needs the full value in
        // hand. A range, a list, an IS test or a negation gets 403.
        if (table.isSecret(column->name) && (filter.op != FilterOp::eq || filter.negated))
            throwPgError(403, "42501", fmt::format("permission denied for column {}", column->name));
        CompiledFilter c{column, &filter, nullptr, {}};
        if (filter.op == FilterOp::in) {
            for (auto& member : filter.list) c.list.push_back(coerce(table, *column, value(member)));
        } else if (filter.op != FilterOp::is) {
            // IS takes a keyword such as null or true instead of a value of the column's type, so
            // it is not coerced; "null" would be refused as a uuid, for example.
            c.value = coerce(table, *column, value(filter.value));
        } else if ((filter.value == "true" || filter.value == "false") && column->type != ColumnType::boolean) {
            throwPgError(400, "42804",
                         fmt::format("argument of IS {} must be type boolean, not type {}",
                                     filter.value == "true" ? "TRUE" : "FALSE", "text"));
        }
        compiled.push_back(std::move(c));
    }
    return compiled;
}

// The filters are joined by AND, and an empty list matches every row. Callers test visible
// separately, since ownership plays no part here.
bool StandinTables::matches(const boost::json::object& row, const std::vector<CompiledFilter>& filters) {
    for (auto& c : filters) {
        const value& cell = row.at(c.column->name);
        const Filter& f = *c.filter;
        bool result;
        if (f.op == FilterOp::is) {
            // IS gives a definite answer for null cells, unlike the comparisons below: is.true on
            // a null cell is false, and its negation is therefore true.
            if (f.value == "null" || f.value == "unknown")
                result = cell.is_null();
            else
                result = cell.is_bool() && cell.get_bool() == (f.value == "true");
        } else {
            // A comparison with null is neither true nor false, negated or not.
            if (cell.is_null()) return false;
            auto type = c.column->type;
            switch (f.op) {
            case FilterOp::eq: result = compareValues(type, cell, c.value) == 0; break;
            case FilterOp::neq: result = compareValues(type, cell, c.value) != 0; break;
            case FilterOp::gt: result = compareValues(type, cell, c.value) > 0; break;
            case FilterOp::gte: result = compareValues(type, cell, c.value) >= 0; break;
            case FilterOp::lt: result = compareValues(type, cell, c.value) < 0; break;
            case FilterOp::lte: result = compareValues(type, cell, c.value) <= 0; break;
            case FilterOp::in:
                result = std::any_of(c.list.begin(), c.list.end(), [&](const value& member) {
                    return !member.is_null() && compareValues(type, cell, member) == 0;
                });
                break;
            default: result = false;
            }
        }
        // A row fails when the outcome equals the negation flag. With status "idle", eq.idle gives
        // true against false and goes on, while not.eq.idle gives true against true and rejects
        // the row.
        if (result == f.negated) return false;
    }
    return true;
}

// Stands in for the row-level security policy: a service caller sees every row, a caller without a
// user id sees none, and others see the rows they own. Ids are compared as plain text, so userId
// has to be spelled as it is stored.
bool StandinTables::visible(const TableSchema& table, const Caller& caller, const boost::json::object& row) {
    if (caller.service) return true;
    if (!caller.userId) return false;
    auto& owner = row.at(table.ownerColumn);
    return owner.is_string() && owner.get_string() == *caller.userId;
}

StandinTables::Selection StandinTables::select(const TableSchema& table, const Caller& caller,
                                               const TableQuery& query) const {
    // Filters and order terms are checked before rows are read, so the sort below can look up its
    // columns without testing for a missing one.
    auto filters = compile(table, query.filters);
    for (auto& term : query.order) {
        if (!table.column(term.column))
            throwPgError(400, "42703", fmt::format("column {}.{} does not exist", table.name, term.column));
        if (table.isSecret(term.column))
            throwPgError(403, "42501", fmt::format("permission denied for column {}", term.column));
    }
    Selection selection;
    for (auto& row : rowsOf(table.name))
        if (visible(table, caller, row) && matches(row, filters)) selection.rows.push_back(row);
    std::stable_sort(selection.rows.begin(), selection.rows.end(), [&](const auto& a, const auto& b) {
        for (auto& term : query.order) {
            auto& va = a.at(term.column);
            auto& vb = b.at(term.column);
            // Without an explicit choice, nulls come last when ascending and first when
            // descending, as in PostgreSQL.
            bool nullsFirst = term.nullsFirst.value_or(term.descending);
            if (va.is_null() || vb.is_null()) {
                // Two nulls tie on this term, so the next one decides. If every term ties, the
                // stable sort keeps the rows in stored order.
                if (va.is_null() == vb.is_null()) continue;
                return va.is_null() == nullsFirst;
            }
            int c = compareValues(table.column(term.column)->type, va, vb);
            if (c != 0) return term.descending ? c > 0 : c < 0;
        }
        return false;
    });
    // The total is taken before offset and limit. With 42 matches, offset 40 and limit 5, total is
    // 42 and two rows are returned.
    selection.total = selection.rows.size();
    // An offset past the end is cut to the number of rows, so the result is empty and the erase
    // below stays in range.
    std::size_t offset = std::min(query.offset.value_or(0), selection.rows.size());
    selection.rows.erase(selection.rows.begin(), selection.rows.begin() + std::ptrdiff_t(offset));
    if (query.limit && *query.limit < selection.rows.size()) selection.rows.resize(*query.limit);
    return selection;
}

// Ownership is checked before not-null, so a row for another user is refused with 403, or 401
// without a user id, even when it also lacks a required value. The row must already have its
// defaults filled in.
void StandinTables::checkRow(const TableSchema& table, const Caller& caller, const boost::json::object& row,
                             std::string_view policy) const {
    if (!caller.service && !visible(table, caller, row)) {
        throwPgError(caller.userId ? 403 : 401, "42501",
                     fmt::format("new row violates row-level security policy{} for table \"{}\"", policy, table.name));
    }
    for (auto& column : table.columns) {
        if (column.notNull && row.at(column.name).is_null())
            throwPgError(400, "23502",
                         fmt::format("null value in column \"{}\" of relation \"{}\" violates not-null constraint",
                                     column.name, table.name),
                         failingRow(table, row));
    }
}

// Returns the stored row with the same values in these columns, or null. The pointer leads into
// the table's vector, so it must not be used after a row has been added or removed.
const boost::json::object* StandinTables::findConflict(const TableSchema& table,
                                                       const std::vector<std::string>& columns,
                                                       const boost::json::object& row,
                                                       const boost::json::object* self) const {
    for (auto& c : columns)
        if (row.at(c).is_null()) return nullptr;
    for (auto& other : rowsOf(table.name)) {
        // self is recognised by its address, not its content; update passes the stored row it is
        // changing so that the row does not conflict with itself.
        if (&other == self) continue;
        bool same = std::all_of(columns.begin(), columns.end(), [&](const std::string& c) {
            return !other.at(c).is_null() && compareValues(table.column(c)->type, other.at(c), row.at(c)) == 0;
        });
        if (same) return &other;
    }
    return nullptr;
}

namespace {

[[noreturn]] void duplicate(const TableSchema& table, const std::vector<std::string>& columns, bool primary,
                            const boost::json::object& row) {
    std::string names, values;
    for (auto& c : columns) {
        if (!names.empty()) names += ", ", values += ", ";
        names += c;
        values += textOf(row.at(c));
    }
    throwPgError(
        409, "23505",
        fmt::format("duplicate key value violates unique constraint \"{}\"", constraintName(table, columns, primary)),
        fmt::format("Key ({})=({}) already exists.", names, values));
}

void checkColumns(const TableSchema& table, const boost::json::object& input) {
    for (auto& item : input)
        if (!table.column(item.key()))
            throwPgError(400, "PGRST204",
                         fmt::format("Could not find the '{}' column of '{}' in the schema cache",
                                     std::string_view(item.key()), table.name));
}

}  // namespace

// Inputs are stored one at a time, so a later one can conflict with an earlier one of the same
// call. Rows stored before a throw remain, and the caller has to undo them.
std::vector<boost::json::object> StandinTables::insert(const TableSchema& table, const Caller& caller,
                                                       const std::vector<boost::json::object>& inputs,
                                                       Conflict conflict,
                                                       const std::vector<std::string>& conflictColumns) {
    const auto& target = conflictColumns.empty() ? table.unique.front() : conflictColumns;
    // The target has to equal one of the table's unique sets, with the columns in the same order.
    // A plain insert ignores the target, so it is not checked then.
    if (conflict != Conflict::fail && std::find(table.unique.begin(), table.unique.end(), target) == table.unique.end())
        throwPgError(400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT columns");
    auto& rows = rowsOf(table.name);
    // The time is read once, so rows written by the same call share their created_at and
    // updated_at.
    auto now = formatTimestamp(clock_.wallNow());
    std::vector<boost::json::object> written;
    for (auto& input : inputs) {
        checkColumns(table, input);
        boost::json::object row;
        for (auto& column : table.columns) {
            // A column sent as null counts as given: it gets null rather than its default, which
            // checkRow then refuses if the column is not-null.
            if (auto* given = input.if_contains(column.name)) {
                row[column.name] = coerce(table, column, *given);
                continue;
            }
            switch (column.byDefault) {
            case ColumnDefault::randomUuid: row[column.name] = uuidLower(randomUuid()); break;
            case ColumnDefault::now: row[column.name] = now; break;
            case ColumnDefault::callerId:
                row[column.name] = caller.userId ? value(*caller.userId) : value(nullptr);
                break;
            case ColumnDefault::value: row[column.name] = column.defaultValue; break;
            case ColumnDefault::none: row[column.name] = nullptr; break;
            }
        }
        checkRow(table, caller, row, "");
        bool handled = false;
        for (std::size_t i = 0; i < table.unique.size() && !handled; ++i) {
            auto& columns = table.unique[i];
            auto* existing = findConflict(table, columns, row, nullptr);
            if (!existing) continue;
            // Merge and ignore apply to the target set only. An upsert on machine_id that meets an
            // existing id still fails with 409, because the primary key is a different set.
            if (conflict == Conflict::fail || columns != target) duplicate(table, columns, i == 0, row);
            handled = true;
            // An ignored row is neither stored nor added to written, so the result can be shorter
            // than inputs.
            if (conflict == Conflict::ignore) break;
            // The conflict search covers rows of all owners, so an upsert can meet a row the
            // caller may not see; it is refused instead of being overwritten.
            if (!visible(table, caller, *existing))
                throwPgError(caller.userId ? 403 : 401, "42501",
                             fmt::format("new row violates row-level security policy (USING expression) for table "
                                         "\"{}\"",
                                         table.name));
            auto& target_row = const_cast<boost::json::object&>(*existing);
            boost::json::object merged = target_row;
            // Only the columns that were sent are copied, in their coerced form. Taking the whole
            // new row would replace stored values with defaults, such as a status of "idle" with
            // "offline".
            for (auto& item : input) merged[item.key()] = row.at(item.key());
            if (table.touchesUpdatedAt && !input.contains("updated_at")) merged["updated_at"] = now;
            checkRow(table, caller, merged, "");
            target_row = merged;
            written.push_back(merged);
        }
        if (!handled) {
            rows.push_back(row);
            written.push_back(row);
        }
    }
    return written;
}

// Values are coerced once, before the first row is touched. Each match is built as a copy, checked
// and then stored, so the row that fails is unchanged, while rows changed before it remain so
// until the caller puts them back.
std::vector<boost::json::object> StandinTables::update(const TableSchema& table, const Caller& caller,
                                                       const std::vector<Filter>& filters,
                                                       const boost::json::object& changes) {
    checkColumns(table, changes);
    auto compiled = compile(table, filters);
    boost::json::object coerced;
    for (auto& item : changes) coerced[item.key()] = coerce(table, *table.column(item.key()), item.value());
    auto now = formatTimestamp(clock_.wallNow());
    std::vector<boost::json::object> changed;
    for (auto& row : rowsOf(table.name)) {
        if (!visible(table, caller, row) || !matches(row, compiled)) continue;
        boost::json::object next = row;
        for (auto& item : coerced) next[item.key()] = item.value();
        // This comes after the given changes, so an updated_at sent in a PATCH is replaced by the
        // current time. A merge in insert keeps the one that was sent.
        if (table.touchesUpdatedAt) next["updated_at"] = now;
        checkRow(table, caller, next, "");
        for (std::size_t i = 0; i < table.unique.size(); ++i)
            if (findConflict(table, table.unique[i], next, &row)) duplicate(table, table.unique[i], i == 0, next);
        row = next;
        changed.push_back(next);
    }
    return changed;
}

std::vector<boost::json::object> StandinTables::remove(const TableSchema& table, const Caller& caller,
                                                       const std::vector<Filter>& filters) {
    auto compiled = compile(table, filters);
    auto& rows = rowsOf(table.name);
    std::vector<boost::json::object> removed;
    // The predicate copies a row into removed before erase_if drops it, since the deleted rows may
    // be needed for the answer.
    std::erase_if(rows, [&](const boost::json::object& row) {
        if (!visible(table, caller, row) || !matches(row, compiled)) return false;
        removed.push_back(row);
        return true;
    });
    return removed;
}

// Builds the object a client sees. "*" or an empty select leaves secret columns out silently,
// while naming one gets 403. Items are applied in order, and when two share an output name the
// later value stays.
boost::json::object StandinTables::project(const TableSchema& table, const boost::json::object& row,
                                           const std::vector<SelectItem>& select) {
    boost::json::object out;
    auto everyColumn = [&] {
        for (auto& cell : row)
            if (!table.isSecret(cell.key())) out[cell.key()] = cell.value();
    };
    if (select.empty()) everyColumn();
    for (auto& item : select) {
        if (item.column == "*") {
            everyColumn();
            continue;
        }
        if (!table.column(item.column))
            throwPgError(400, "42703", fmt::format("column {}.{} does not exist", table.name, item.column));
        if (table.isSecret(item.column))
            throwPgError(403, "42501", fmt::format("permission denied for column {}", item.column));
        out[item.alias] = row.at(item.column);
    }
    return out;
}

// An unknown name is an error in the calling code, not in the request, so it throws
// invalid_argument instead of a PostgREST error; request handlers look the table up with schema()
// first.
std::vector<boost::json::object>& StandinTables::rowsOf(std::string_view table) {
    auto it = rows_.find(table);
    if (it == rows_.end()) throw std::invalid_argument("no table " + std::string(table));
    return it->second;
}

const std::vector<boost::json::object>& StandinTables::rowsOf(std::string_view table) const {
    return const_cast<StandinTables*>(this)->rowsOf(table);
}

// Goes through every table by its own owner column, so a user's profile goes too, although its
// owner column is id. No caller check is made.
void StandinTables::removeOwnedBy(std::string_view userId) {
    for (auto& table : schemas())
        std::erase_if(rowsOf(table.name), [&](const boost::json::object& row) {
            auto& owner = row.at(table.ownerColumn);
            return owner.is_string() && owner.get_string() == userId;
        });
}

// Secret columns are included, unlike in project, so that load can restore the full state.
boost::json::object StandinTables::toJson() const {
    boost::json::object out;
    for (auto& [name, rows] : rows_) {
        boost::json::array list;
        for (auto& row : rows) list.push_back(row);
        out[name] = std::move(list);
    }
    return out;
}

// Replaces the whole state: a table that is absent from the input ends up empty. Cells are taken
// as stored, without coerce or checkRow, so they must already be in the form toJson writes.
void StandinTables::load(const boost::json::object& state) {
    for (auto& table : schemas()) {
        auto& rows = rowsOf(table.name);
        rows.clear();
        auto* list = state.if_contains(table.name);
        if (!list) continue;
        for (auto& item : list->as_array()) {
            boost::json::object row;
            auto& stored = item.as_object();
            for (auto& column : table.columns) {
                auto* cell = stored.if_contains(column.name);
                // A column missing from the stored row becomes null, not its default, which keeps
                // later at() lookups from throwing. Stored keys that the schema does not know are
                // dropped.
                row[column.name] = cell ? *cell : value(nullptr);
            }
            rows.push_back(std::move(row));
        }
    }
}

}  // namespace bexil::testing::standin
