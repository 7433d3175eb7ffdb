#include "support/standin/StandinFunctions.hpp"

#include "shared/util/DateFormats.hpp"
#include "shared/util/Uuid.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace bexil::testing::standin {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

Answer functionAnswer(int status, object body) { return Answer::json(status, body); }

Answer functionError(int status, std::string_view message) {
    return functionAnswer(status, object{{"error", message}});
}

// Refusals of claim-machine carry a success flag beside the message, while the other functions
// send the message alone. That is why function() picks between the two shapes even for errors
// found before dispatch.
Answer claimRefused(int status, std::string_view message) {
    return functionAnswer(status, object{{"success", false}, {"error", message}});
}

// A missing key, a value of another type and an explicit empty string all come back empty, so
// callers need a single empty() test but cannot tell the three apart.
std::string stringField(const object& body, std::string_view key) {
    auto* v = body.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string joinedKeys(const object& params) {
    std::vector<std::string> keys;
    for (auto& item : params) keys.emplace_back(item.key());
    // Sorting makes the error text independent of the order the request used: parameters sent as
    // b, a are reported as "a, b".
    std::sort(keys.begin(), keys.end());
    std::string text;
    for (auto& k : keys) text += (text.empty() ? "" : ", ") + k;
    return text;
}

// Letters and digits that cannot be mistaken for one another when typed.
std::string connectionCode() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char bytes[12];
    RAND_bytes(bytes, sizeof bytes);
    std::string code;
    // The alphabet has 32 characters and 256 is a multiple of 32, so the remainder favours no
    // character; a byte of 37 gives index 5, "F". An alphabet whose length does not divide 256
    // would make its first characters more frequent.
    for (unsigned char b : bytes) code.push_back(kAlphabet[b % kAlphabet.size()]);
    return code;
}

// The code as the user reads it off the screen: groups joined by dashes or
// spaces, in either case.
std::string typedConnectionCode(std::string_view typed) {
    std::string code;
    // The result must have exactly the form connectionCode() produces, since claimMachine()
    // compares with plain equality: "abcd-efgh 2345" becomes "ABCDEFGH2345". The loop variable is
    // unsigned because isspace and toupper are undefined for negative char values.
    for (unsigned char c : typed) {
        if (c == '-' || std::isspace(c)) continue;
        code.push_back(static_cast<char>(std::toupper(c)));
    }
    return code;
}

// Ids are compared as strings throughout, so a UUID from a request is brought to lower case first;
// otherwise the same id in upper case would match nothing. A null pointer, a non-string and
// unparsable text all give nullopt.
std::optional<std::string> lowerUuid(const value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    auto id = parseUuid(v->get_string());
    if (!id) return std::nullopt;
    return uuidLower(*id);
}

std::optional<std::int64_t> optionalInteger(const object& body, std::string_view key, bool& bad) {
    auto* v = body.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return std::int64_t(v->get_uint64());
    bad = true;
    return std::nullopt;
}

}  // namespace

StandinFunctions::StandinFunctions(Clock& clock, StandinTables& tables, StandinAuth& auth)
    : clock_(clock), tables_(tables), auth_(auth) {}

// --- remote procedures --------------------------------------------------------

Answer StandinFunctions::rpc(const Request& request, const Caller& caller, std::string_view name, bool& changed) {
    object params;
    if (request.method == "GET") {
        // Query values arrive as strings. The apikey entry authenticates the request and is no
        // argument; left in, it would upset the parameter count checked below.
        for (auto& [k, v] : parseQuery(request.query))
            if (k != "apikey") params[k] = v;
    } else if (request.method == "POST") {
        // An empty POST body means no parameters, which is a valid call of get_unread_counts.
        if (!request.body.empty()) {
            boost::system::error_code ec;
            auto body = boost::json::parse(request.body, ec);
            if (ec || !body.is_object()) return pgError(400, "PGRST102", "Empty or invalid json");
            params = body.get_object();
        }
    } else {
        return pgError(405, "PGRST117", "Unsupported HTTP method: " + request.method);
    }

    struct Procedure {
        std::string_view name;
        std::vector<std::string_view> params;
    };
    // Each entry needs its own branch in the dispatch at the end of this method, because the last
    // return there takes whatever name is left over.
    static const Procedure kProcedures[] = {
        {"create_machine_pairing", {"p_machine_id"}},
        {"register_machine_public_key", {"p_machine_id", "p_public_key"}},
        {"get_unread_counts", {}},
    };
    const Procedure* procedure = nullptr;
    for (auto& p : kProcedures)
        if (p.name == name) procedure = &p;
    // Object keys are unique, so an equal count plus the presence of each expected name means the
    // two sets are the same; one extra parameter is enough to fail. registerMachinePublicKey()
    // relies on this when it reads p_public_key with at(), which throws on a missing key.
    bool signatureMatches = procedure && params.size() == procedure->params.size() &&
                            std::all_of(procedure->params.begin(), procedure->params.end(),
                                        [&](std::string_view p) { return params.contains(p); });
    if (!signatureMatches) {
        std::optional<std::string> hint;
        // Only a known name called with the wrong parameters gets a hint. An empty object sent to
        // create_machine_pairing is told of public.create_machine_pairing(p_machine_id); an
        // unknown name leaves the hint unset.
        if (procedure) {
            std::string expected;
            for (auto p : procedure->params) expected += (expected.empty() ? "" : ", ") + std::string(p);
            hint = fmt::format("Perhaps you meant to call the function public.{}({})", name, expected);
        }
        auto given = joinedKeys(params);
        return pgError(404, "PGRST202",
                       fmt::format("Could not find the function public.{}({}) in the schema cache", name, given),
                       fmt::format("Searched for the function public.{} with parameters {} or with a single unnamed "
                                   "json/jsonb parameter, but no matches were found in the schema cache.",
                                   name, given.empty() ? "without parameters" : given),
                       hint);
    }
    if (name == "create_machine_pairing") return createMachinePairing(caller, params, changed);
    if (name == "register_machine_public_key") return registerMachinePublicKey(caller, params, changed);
    return getUnreadCounts(caller);
}

// Returns a pointer into the machines table, valid only while that table's rows stay put; the
// callers insert into other tables while holding it. An unknown machine and one of another user
// both give null, so the caller's answer does not reveal which it was.
const object* StandinFunctions::ownedMachine(const Caller& caller, const value* id) const {
    auto machineId = lowerUuid(id);
    if (!machineId) {
        // A value that is not a string is quoted in its JSON form, so the number 5 is shown as "5"
        // and a missing id as "null".
        auto text = id && id->is_string() ? std::string(id->get_string()) : boost::json::serialize(id ? *id : value());
        throwPgError(400, "22P02", fmt::format("invalid input syntax for type uuid: \"{}\"", text));
    }
    for (auto& row : tables_.rowsOf("machines"))
        if (row.at("id").as_string() == *machineId && caller.userId && row.at("user_id").as_string() == *caller.userId)
            return &row;
    return nullptr;
}

Answer StandinFunctions::createMachinePairing(const Caller& caller, const object& params, bool& changed) {
    if (caller.anonymous()) return pgError(401, "42501", "permission denied for function create_machine_pairing");
    const object* machine = ownedMachine(caller, params.if_contains("p_machine_id"));
    if (!machine) return pgError(400, "P0001", "Machine not found");

    // Codes of all pairings are gathered, whoever owns them and whether or not they have expired,
    // because claimMachine() can look a pairing up by code alone and takes the first match.
    std::set<std::string> codes;
    for (auto& row : tables_.rowsOf("machine_pairings"))
        codes.insert(std::string(row.at("connection_code").as_string()));
    std::string code = connectionCode();
    while (codes.contains(code)) code = connectionCode();

    auto expires = StandinTables::formatTimestamp(clock_.wallNow() + kPairingLifetime);
    // Reading *caller.userId is fine here: ownedMachine() returns a row only when the caller has a
    // user id.
    object row{{"machine_id", machine->at("id")},
               {"user_id", *caller.userId},
               {"pairing_token", randomHex(24)},
               {"connection_code", code},
               {"expires_at", expires}};
    auto* schema = StandinTables::schema("machine_pairings");
    // The row goes in with the service role since ownership has been checked above. The answer is
    // built from the stored row, so it shows what the table holds, and changed is set only after
    // the insert has returned.
    auto stored = tables_.insert(*schema, Caller::serviceRole(), {row}, Conflict::fail, {}).front();
    changed = true;
    return Answer::json(200,
                        object{{"pairing_token", stored.at("pairing_token")},
                               {"connection_code", stored.at("connection_code")},
                               {"expires_at", stored.at("expires_at")}},
                        "application/json; charset=utf-8");
}

Answer StandinFunctions::registerMachinePublicKey(const Caller& caller, const object& params, bool& changed) {
    if (caller.anonymous()) return pgError(401, "42501", "permission denied for function register_machine_public_key");
    const object* machine = ownedMachine(caller, params.if_contains("p_machine_id"));
    if (!machine) return pgError(400, "P0001", "Machine not found");
    auto& key = params.at("p_public_key");
    // The value must be text that starts with a backslash and "x" and has at least one character
    // after them: "\x" alone has length 2 and is refused, "\x30" has length 4 and passes.
    if (!key.is_string() || !std::string_view(key.get_string()).starts_with("\\x") || key.get_string().size() <= 2)
        return pgError(400, "22P02", "invalid input syntax for type bytea");
    object row{{"machine_id", machine->at("id")}, {"user_id", *caller.userId}, {"public_key", key}};
    auto* schema = StandinTables::schema("machine_tokens");
    // publishedKey() returns the first row it finds for a machine, so it counts on one row per
    // machine; the conflict column machine_id serves that when a machine registers again.
    tables_.insert(*schema, Caller::serviceRole(), {row}, Conflict::merge, {"machine_id"});
    changed = true;
    // The procedure returns void, which PostgREST answers with no content.
    return Answer::empty(204);
}

Answer StandinFunctions::getUnreadCounts(const Caller& caller) {
    std::map<std::string, std::int64_t> counts;
    // A caller without a user id is not refused as in the other procedures but gets an empty list
    // with status 200.
    if (caller.userId)
        for (auto& row : tables_.rowsOf("push_notifications"))
            if (row.at("user_id").as_string() == *caller.userId && row.at("read_at").is_null() &&
                row.at("workspace_id").is_string())
                ++counts[std::string(row.at("workspace_id").as_string())];
    // The map yields workspaces in id order. One without unread notifications is absent rather
    // than listed with zero: two unread in A and only read ones in B give a single entry, A with
    // 2.
    array rows;
    for (auto& [workspace, count] : counts)
        rows.push_back(object{{"workspace_id", workspace}, {"unread_count", count}});
    return Answer::json(200, rows, "application/json; charset=utf-8");
}

// Unlike ownedMachine(), a malformed id is no error here; it gives nullopt, the same as a machine
// without a published key.
std::optional<std::string> StandinFunctions::publishedKey(std::string_view machineId) const {
    auto id = parseUuid(machineId);
    if (!id) return std::nullopt;
    auto wanted = uuidLower(*id);
    for (auto& row : tables_.rowsOf("machine_tokens"))
        if (row.at("machine_id").as_string() == wanted && row.at("public_key").is_string())
            return std::string(row.at("public_key").as_string());
    return std::nullopt;
}

// --- edge functions -------------------------------------------------------------

Answer StandinFunctions::function(const Request& request, const Caller& caller, std::string_view name, bool& changed) {
    // A name added here also needs a branch in the dispatch below, or it would end up in
    // contextProxy(). The checks run in a fixed order: an unknown name gives 404 whatever the
    // method, and a wrong method gives 405 even without sign-in.
    static const std::set<std::string_view> kFunctions = {"claim-machine", "send-email", "delete-account",
                                                          "update-live-activity", "ultracontext-proxy"};
    if (!kFunctions.contains(name))
        return Answer::json(404, object{{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}});
    if (request.method != "POST") return functionError(405, "Method not allowed");
    // The handlers dereference caller.userId without testing it, so this check has to stay ahead
    // of the dispatch.
    if (caller.anonymous()) {
        if (name == "claim-machine") return claimRefused(401, "Unauthorized");
        return functionError(401, "Unauthorized");
    }
    // An empty request body becomes an empty object. That is enough for delete-account, which
    // takes no fields; the other handlers turn it down through their own field checks.
    object body;
    if (!request.body.empty()) {
        boost::system::error_code ec;
        auto parsed = boost::json::parse(request.body, ec);
        if (ec || !parsed.is_object()) {
            if (name == "claim-machine") return claimRefused(400, "Invalid JSON body");
            return functionError(400, "Invalid JSON body");
        }
        body = parsed.get_object();
    }
    if (name == "claim-machine") return claimMachine(caller, body, changed);
    if (name == "send-email") return sendEmail(caller, body);
    if (name == "delete-account") return deleteAccount(caller, changed);
    if (name == "update-live-activity") return updateLiveActivity(caller, body);
    return contextProxy(caller, body);
}

Answer StandinFunctions::claimMachine(const Caller& caller, const object& body, bool& changed) {
    // Must stay a reference: the iterator found below is used to erase the row from the table
    // itself, and a copy would leave the pairing claimable.
    auto& pairings = tables_.rowsOf("machine_pairings");
    auto code = typedConnectionCode(stringField(body, "connection_code"));
    auto token = stringField(body, "pairing_token");
    auto machineId = lowerUuid(body.if_contains("machine_id"));
    // A connection code takes precedence and the token is then ignored. Text made only of dashes
    // or spaces counts as no code. For the token way only the presence of machine_id is tested
    // here; one that is no UUID matches no row below and ends in 404.
    if (code.empty() && (token.empty() || !body.contains("machine_id")))
        return claimRefused(400, "Provide machine_id and pairing_token, or connection_code");

    auto pairing = std::find_if(pairings.begin(), pairings.end(), [&](const object& row) {
        if (!code.empty()) return row.at("connection_code").as_string() == code;
        return machineId && row.at("machine_id").as_string() == *machineId &&
               row.at("pairing_token").as_string() == token;
    });
    if (pairing == pairings.end()) return claimRefused(404, "Invalid or expired pairing code");
    // An unreadable expiry counts as expired, and so does one equal to the current time. Expiry is
    // tested before ownership, so an expired pairing of another account answers 410, not 403. A
    // refusal leaves the row in place, so a claim by the wrong account does not use up the code.
    auto expires = StandinTables::parseTimestamp(pairing->at("expires_at").as_string());
    if (!expires || *expires <= clock_.wallNow()) return claimRefused(410, "Pairing code has expired");
    // A Mac pairs only with phones of the account that registered it.
    if (pairing->at("user_id").as_string() != *caller.userId)
        return claimRefused(403, "This Mac is registered to another account");

    auto pairedMachine = std::string(pairing->at("machine_id").as_string());
    const object* machine = nullptr;
    for (auto& row : tables_.rowsOf("machines"))
        if (row.at("id").as_string() == pairedMachine) machine = &row;
    if (!machine) return claimRefused(404, "Machine not found");
    // The machine row is copied into the answer, and only a claim that got this far erases its
    // pairing; if the machine is gone, the pairing stays.
    object answer{{"success", true}, {"machine", *machine}};
    // A claimed pairing disappears, which is how the Mac learns of the claim.
    pairings.erase(pairing);
    changed = true;
    return functionAnswer(200, answer);
}

// No mail leaves this function: it checks the request and reports success.
Answer StandinFunctions::sendEmail(const Caller& caller, const object& body) {
    auto type = stringField(body, "email_type");
    auto email = stringField(body, "email");
    if (type.empty() || email.empty()) return functionError(400, "email_type and email are required");
    // Mail goes only to the caller's own address, so the function cannot be
    // used to send to strangers.
    auto own = auth_.emailOf(*caller.userId).value_or("");
    std::string lowered = email;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lowered != own) return functionError(403, "The address does not belong to the signed-in account");
    return functionAnswer(200, object{{"success", true}});
}

Answer StandinFunctions::deleteAccount(const Caller& caller, bool& changed) {
    const std::string userId = *caller.userId;
    // User data lives in three places: the tables, contexts_ and the auth accounts. A new store
    // keyed by user has to be emptied here too, or its entries would outlive the account.
    tables_.removeOwnedBy(userId);
    std::erase_if(contexts_, [&](const auto& item) { return item.second.userId == userId; });
    auth_.deleteUser(userId);
    changed = true;
    return functionAnswer(200, object{{"success", true}});
}

Answer StandinFunctions::updateLiveActivity(const Caller& caller, const object& body) {
    auto userId = lowerUuid(body.if_contains("user_id"));
    // Both ids are parsed before the comparison with the caller, so a malformed id gives 400 and a
    // well-formed foreign one 403. The request is only validated; the content state is not kept.
    if (!userId || !lowerUuid(body.if_contains("workspace_id")))
        return functionError(400, "user_id and workspace_id must be UUIDs");
    if (*userId != *caller.userId) return functionError(403, "user_id does not match the signed-in user");
    auto* state = body.if_contains("content_state");
    if (!state || !state->is_object()) return functionError(400, "content_state must be an object");
    auto event = stringField(body, "event");
    if (event != "update" && event != "end") return functionError(400, "event must be \"update\" or \"end\"");
    return functionAnswer(200, object{{"success", true}});
}

// --- context store --------------------------------------------------------------

object StandinFunctions::contextJson(const Context& context, bool withMessages, std::optional<std::int64_t> limit,
                                     std::optional<std::int64_t> offset) const {
    object j;
    j["id"] = context.id;
    const auto total = std::int64_t(context.messages.size());
    if (withMessages) {
        std::int64_t first = 0, count = total;
        // The clamps keep the range inside the list for any input. With 10 messages, offset 8 and
        // limit 5 give first 8 and count 2; offset 20 gives first 10 and no messages; a negative
        // offset starts at 0.
        if (offset) {
            first = std::clamp<std::int64_t>(*offset, 0, total);
            count = limit ? std::clamp<std::int64_t>(*limit, 0, total - first) : total - first;
        } else if (limit) {
            // Without an offset the newest messages come, oldest first.
            count = std::clamp<std::int64_t>(*limit, 0, total);
            // With 10 messages and limit 3 this starts at 7 and returns 7, 8 and 9. The index sent
            // with each message is its position in the whole context, not in the returned page.
            first = total - count;
        }
        array messages;
        for (auto i = first; i < first + count; ++i)
            messages.push_back(object{{"role", context.messages[std::size_t(i)].first},
                                      {"content", context.messages[std::size_t(i)].second},
                                      {"index", i}});
        j["messages"] = std::move(messages);
    }
    j["version"] = context.version;
    // Counts the whole context even when a page or no messages were asked for, so a client can
    // tell that more exist.
    j["total"] = total;
    j["has_image"] = false;
    j["created_at"] = context.createdAt;
    j["updated_at"] = context.updatedAt;
    if (context.projectPath) j["project_path"] = *context.projectPath;
    if (context.engineType) j["engine_type"] = *context.engineType;
    if (context.workspaceId) j["workspace_id"] = *context.workspaceId;
    j["message_count"] = total;
    return j;
}

Answer StandinFunctions::contextProxy(const Caller& caller, const object& body) {
    const std::string& userId = *caller.userId;
    auto action = stringField(body, "action");
    // Taken once per request, so a new context has equal creation and update times.
    auto stamp = formatBackendDate(clock_.wallNow()) + "Z";
    auto optionalText = [&](std::string_view key) -> std::optional<std::string> {
        auto* v = body.if_contains(key);
        if (v && v->is_string()) return std::string(v->get_string());
        return std::nullopt;
    };
    // A foreign id looks the same as an unknown one. The pointer leads into contexts_ and is dead
    // once that entry is erased.
    auto owned = [&](const std::string& id) -> Context* {
        auto it = contexts_.find(id);
        return it != contexts_.end() && it->second.userId == userId ? &it->second : nullptr;
    };

    if (action == "create") {
        Context context;
        context.id = uuidLower(randomUuid());
        context.userId = userId;
        context.projectPath = optionalText("project_path");
        context.engineType = optionalText("engine_type");
        context.workspaceId = optionalText("workspace_id");
        context.createdAt = context.updatedAt = stamp;
        // Built before the next statement moves the context away. The map key there is still
        // intact, because std::move is only a cast and the move itself happens in the assignment,
        // after the key was read.
        auto answer = contextJson(context, true, std::nullopt, std::nullopt);
        contexts_[context.id] = std::move(context);
        return functionAnswer(200, answer);
    }
    if (action == "get") {
        Context* context = owned(stringField(body, "id"));
        if (!context) return functionError(404, "Context not found");
        bool bad = false;
        auto limit = optionalInteger(body, "limit", bad);
        auto offset = optionalInteger(body, "offset", bad);
        if (bad) return functionError(400, "limit and offset must be integers");
        return functionAnswer(200, contextJson(*context, true, limit, offset));
    }
    if (action == "message") {
        Context* context = owned(stringField(body, "id"));
        if (!context) return functionError(404, "Context not found");
        auto role = stringField(body, "role");
        auto* content = body.if_contains("content");
        if (role != "user" && role != "assistant") return functionError(400, "role must be \"user\" or \"assistant\"");
        if (!content || !content->is_string()) return functionError(400, "content must be text");
        // Reached only once role and content have passed, so a refused message leaves list,
        // version and update time untouched. The index answered below counts from zero: the first
        // message gets 0.
        context->messages.emplace_back(role, std::string(content->get_string()));
        ++context->version;
        context->updatedAt = stamp;
        return functionAnswer(200, object{{"success", true}, {"index", std::int64_t(context->messages.size() - 1)}});
    }
    if (action == "list") {
        std::vector<const Context*> mine;
        for (auto& [id, context] : contexts_)
            if (context.userId == userId) mine.push_back(&context);
        // Newest first, by comparing the stamps as text, which needs a date format that sorts in
        // time order. Contexts with equal stamps keep the order of the map.
        std::stable_sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->updatedAt > b->updatedAt; });
        array data;
        for (auto* context : mine) data.push_back(contextJson(*context, false, std::nullopt, std::nullopt));
        return functionAnswer(200, object{{"data", data}});
    }
    if (action == "delete") {
        auto* ids = body.if_contains("ids");
        if (!ids || !ids->is_array()) return functionError(400, "ids must be a list");
        std::int64_t deleted = 0;
        // Entries that are not strings, are unknown or belong to someone else are skipped without
        // an error. An id listed twice counts once, since the second lookup no longer finds it.
        for (auto& id : ids->get_array())
            if (id.is_string() && owned(std::string(id.get_string())))
                deleted += std::int64_t(contexts_.erase(std::string(id.get_string())));
        return functionAnswer(200, object{{"success", true}, {"deleted", deleted}});
    }
    return functionError(400, "Unknown action: " + action);
}

}  // namespace bexil::testing::standin
