/*
 * Declares the class that answers remote procedure and edge function calls by name, with one
 * private handler for each operation. Handlers work on a clock, tables and auth object that the
 * class borrows, while the contexts behind the proxy call live in its own map and vanish with it.
 * Operations that can alter stored data report it through the `changed` reference, which the
 * public entry points hand on from their caller.
 */
#pragma once

#include "platform/Clock.hpp"
#include "support/standin/StandinAuth.hpp"
#include "support/standin/StandinHttp.hpp"
#include "support/standin/StandinTables.hpp"

#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexil::testing::standin {

// The backend's remote procedures (/rest/v1/rpc/<name>) and edge functions
// (/functions/v1/<name>).
class StandinFunctions {
public:
    StandinFunctions(Clock& clock, StandinTables& tables, StandinAuth& auth);

    Answer rpc(const Request& request, const Caller& caller, std::string_view name, bool& changed);
    Answer function(const Request& request, const Caller& caller, std::string_view name, bool& changed);

    std::optional<std::string> publishedKey(std::string_view machineId) const;

    // How long a pairing made by "create_machine_pairing" can be claimed.
    static constexpr std::chrono::seconds kPairingLifetime{300};

private:
    Answer createMachinePairing(const Caller& caller, const boost::json::object& params, bool& changed);
    Answer registerMachinePublicKey(const Caller& caller, const boost::json::object& params, bool& changed);
    Answer getUnreadCounts(const Caller& caller);

    Answer claimMachine(const Caller& caller, const boost::json::object& body, bool& changed);
    Answer sendEmail(const Caller& caller, const boost::json::object& body);
    Answer deleteAccount(const Caller& caller, bool& changed);
    Answer updateLiveActivity(const Caller& caller, const boost::json::object& body);
    Answer contextProxy(const Caller& caller, const boost::json::object& body);

    // The result is a plain pointer and carries no ownership: check it for null, and don't keep it
    // across a change to the data it points into.
    const boost::json::object* ownedMachine(const Caller& caller, const boost::json::value* id) const;

    // The context store behind "ultracontext-proxy", in memory only.
    struct Context {
        std::string id, userId;
        std::optional<std::string> projectPath, engineType, workspaceId;
        std::string createdAt, updatedAt;
        std::int64_t version = 0;
        std::vector<std::pair<std::string, std::string>> messages;  // role, content
    };
    boost::json::object contextJson(const Context& context, bool withMessages, std::optional<std::int64_t> limit,
                                    std::optional<std::int64_t> offset) const;

    // Held by reference, so the clock, tables and auth object must outlive this one.
    Clock& clock_;
    StandinTables& tables_;
    StandinAuth& auth_;
    // A std::map keeps its elements in place, so a reference to one context stays valid while
    // others are added.
    std::map<std::string, Context> contexts_;
};

}  // namespace bexil::testing::standin
