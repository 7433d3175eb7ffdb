/*
 * Answers PostgREST-style requests for one table by turning the URL query and the Prefer and
 * Accept headers into calls on StandinTables. handleTableRequest finds the schema and parses the
 * query, then either reads through select or writes through insert, update or remove. The
 * resulting rows pass through rowsAnswer, which projects the requested columns and enforces the
 * single-object form. StandinTables keeps the changes it made before an error, so a write here
 * first copies the table's rows and puts them back on failure.
 */
#include "support/standin/StandinRest.hpp"

#include <fmt/format.h>

namespace bexil::testing::standin {
namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kObject = "application/vnd.pgrst.object+json; charset=utf-8";

// Blank pieces are dropped, so "a, b,,c" gives a, b and c, and an empty text gives an empty list.
// The loop ends because the last piece runs to the end of the text, which moves start one past its
// size.
std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        auto piece = text.substr(start, end - start);
        auto b = piece.find_first_not_of(" \t");
        auto e = piece.find_last_not_of(" \t");
        if (b != std::string_view::npos) items.emplace_back(piece.substr(b, e - b + 1));
        start = end + 1;
    }
    return items;
}

// An empty body does not parse, so it gets the same 400 as malformed JSON. The caller still has to
// check whether an object or an array came back.
boost::json::value parseBody(const Request& request) {
    boost::system::error_code ec;
    auto body = boost::json::parse(request.body, ec);
    if (ec) throwPgError(400, "PGRST102", "Empty or invalid json");
    return body;
}

std::string contentRange(std::size_t offset, std::size_t count, std::optional<std::size_t> total) {
    std::string totalText = total ? std::to_string(*total) : "*";
    if (count == 0) return "*/" + totalText;
    return fmt::format("{}-{}/{}", offset, offset + count - 1, totalText);
}

// A single-object request needs exactly one row; none or several become a 406, which the caller
// detects by status. project can throw, for a secret column for example, so a write must call this
// while its rollback is still in force.
Answer rowsAnswer(int status, const TableSchema& schema, const std::vector<boost::json::object>& rows,
                  const TableQuery& query, bool single) {
    if (single) {
        if (rows.size() != 1) return notSingleObject(rows.size());
        return Answer::json(status, StandinTables::project(schema, rows.front(), query.select), kObject);
    }
    boost::json::array list;
    for (auto& row : rows) list.push_back(StandinTables::project(schema, row, query.select));
    return Answer::json(status, list, kJson);
}

void withPreferences(Answer& answer, const Preferences& prefer) {
    if (prefer.applied.empty()) return;
    std::string text;
    for (auto& p : prefer.applied) text += (text.empty() ? "" : ", ") + p;
    answer.with("Preference-Applied", text);
}

}  // namespace

// Items not matched here are ignored and left out of applied, so Preference-Applied names only
// what was understood. When return= is given twice, the later one decides representation.
Preferences parsePreferences(const Request& request) {
    Preferences prefer;
    for (auto& item : splitList(request.header("prefer"))) {
        if (item == "return=representation" || item == "return=minimal") {
            prefer.representation = item == "return=representation";
            prefer.applied.push_back(item);
        } else if (item == "resolution=merge-duplicates") {
            prefer.resolution = Conflict::merge;
            prefer.applied.push_back(item);
        } else if (item == "resolution=ignore-duplicates") {
            prefer.resolution = Conflict::ignore;
            prefer.applied.push_back(item);
        } else if (item == "count=exact") {
            prefer.exactCount = true;
            prefer.applied.push_back(item);
        }
    }
    return prefer;
}

bool wantsSingleObject(const Request& request) {
    return request.header("accept").find("application/vnd.pgrst.object+json") != std::string::npos;
}

Answer notSingleObject(std::size_t count) {
    return pgError(406, "PGRST116", "Cannot coerce the result to a single JSON object",
                   fmt::format("The result contains {} rows", count));
}

// changed is assigned only when a write succeeds; a read, an error answer or a throw leaves the
// caller's value as it was, so it must be initialised before the call.
Answer handleTableRequest(StandinTables& tables, const Request& request, const Caller& caller, std::string_view table,
                          bool& changed) {
    const TableSchema* schema = StandinTables::schema(table);
    if (!schema)
        return pgError(404, "PGRST205", fmt::format("Could not find the table 'public.{}' in the schema cache", table));
    auto query = parseTableQuery(request.query);
    for (auto& item : query.select)
        if (item.column != "*" && !schema->column(item.column))
            throwPgError(400, "42703", fmt::format("column {}.{} does not exist", schema->name, item.column));
    auto prefer = parsePreferences(request);
    bool single = wantsSingleObject(request);
    const auto& method = request.method;

    if (method == "GET" || method == "HEAD") {
        auto selection = tables.select(*schema, caller, query);
        auto answer = rowsAnswer(200, *schema, selection.rows, query, single);
        if (answer.status == 200) {
            std::optional<std::size_t> total;
            // selection.total counts the matches before offset and limit were applied.
            if (prefer.exactCount) total = selection.total;
            answer.with("Content-Range", contentRange(query.offset.value_or(0), selection.rows.size(), total));
        }
        // The body goes last, so HEAD keeps the status and Content-Range that GET would have.
        if (method == "HEAD") answer.body.clear();
        withPreferences(answer, prefer);
        return answer;
    }

    // A write runs as one transaction: any error, a 406 included, leaves the
    // table as it was.
    auto saved = tables.rowsOf(schema->name);
    // saved is a full copy of the rows, not a reference. insert and update can fail on their third
    // row with two already stored, and only putting the copy back undoes those two.
    try {
        std::vector<boost::json::object> written;
        int status = 200;
        if (method == "POST") {
            auto body = parseBody(request);
            std::vector<boost::json::object> inputs;
            if (body.is_object()) {
                inputs.push_back(body.get_object());
            } else if (body.is_array()) {
                for (auto& item : body.get_array()) {
                    if (!item.is_object()) throwPgError(400, "PGRST102", "All object keys must match");
                    inputs.push_back(item.get_object());
                }
            } else {
                throwPgError(400, "PGRST102", "Empty or invalid json");
            }
            written = tables.insert(*schema, caller, inputs, prefer.resolution, query.onConflict);
            status = 201;
        } else if (method == "PATCH" || method == "DELETE") {
            // Writes without any filter are refused, as the hosted backend does.
            if (query.filters.empty())
                throwPgError(400, "21000",
                             method == "PATCH" ? "UPDATE requires a WHERE clause" : "DELETE requires a WHERE clause");
            if (method == "PATCH") {
                auto body = parseBody(request);
                if (!body.is_object()) throwPgError(400, "PGRST102", "Empty or invalid json");
                written = tables.update(*schema, caller, query.filters, body.get_object());
            } else {
                written = tables.remove(*schema, caller, query.filters);
            }
        } else {
            return pgError(405, "PGRST117", "Unsupported HTTP method: " + method);
        }

        Answer answer;
        if (prefer.representation) {
            answer = rowsAnswer(status, *schema, written, query, single);
            // A 406 is returned rather than thrown, so the catch block below does not see it and
            // the rows have to be restored here.
            if (answer.status == 406) {
                tables.rowsOf(schema->name) = std::move(saved);
                return answer;
            }
        } else if (single && written.size() != 1) {
            tables.rowsOf(schema->name) = std::move(saved);
            return notSingleObject(written.size());
        } else {
            answer = Answer::empty(method == "POST" ? 201 : 204);
        }
        if (method == "POST") answer.with("Content-Range", "*/*");
        withPreferences(answer, prefer);
        // Rows skipped by resolution=ignore-duplicates are not in written, so a POST that met
        // nothing but duplicates reports no change.
        changed = !written.empty();
        return answer;
    } catch (...) {
        tables.rowsOf(schema->name) = std::move(saved);
        throw;
    }
}

}  // namespace bexil::testing::standin
