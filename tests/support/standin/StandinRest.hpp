#pragma once

#include "support/standin/StandinHttp.hpp"
#include "support/standin/StandinTables.hpp"

#include <string_view>

namespace bexil::testing::standin {

// The "Prefer" header's choices that the table routes honour.
struct Preferences {
    bool representation = false;  // return=representation
    Conflict resolution = Conflict::fail;
    bool exactCount = false;  // count=exact
    std::vector<std::string> applied;
};
Preferences parsePreferences(const Request& request);

// Whether the request asks for one JSON object instead of an array.
bool wantsSingleObject(const Request& request);

// PostgREST's 406 answer for a single-object request with `count` rows.
Answer notSingleObject(std::size_t count);

// GET, HEAD, POST, PATCH and DELETE on /rest/v1/<table>, as PostgREST answers
// them. `changed` tells whether any row was written.
Answer handleTableRequest(StandinTables& tables, const Request& request, const Caller& caller, std::string_view table,
                          bool& changed);

}  // namespace bexil::testing::standin
