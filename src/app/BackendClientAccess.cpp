/*
 * Carries out the daemon's account, machine and workspace requests through the shared backend
 * client, turning sessions and failures into what its callers expect. Session lookups come in a
 * quiet form that yields nothing and a strict form that throws, while table calls let the client's
 * exceptions through. The offline notice sent at quit takes another path: it borrows only the
 * endpoint and key from the shared client and blocks on a connection of its own.
 */
#include "app/BackendClientAccess.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "platform/BeastHttpClient.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

Filter idIs(std::string column, const Uuid& id) { return Filter::eq(std::move(column), uuidUpper(id)); }

// Owns its client, so whatever is left of the exchange goes with it.
asio::awaitable<void> sendIgnoringAnswer(std::shared_ptr<HttpClient> http, HttpRequest request) {
    try {
        co_await http->send(std::move(request));
    } catch (const std::exception&) {
        // The last word is best effort: a failure changes nothing at quit.
    }
}

}  // namespace

// A refused token and a failed request both end as nullopt, so the caller cannot tell them apart.
asio::awaitable<std::optional<Uuid>> BackendClientAccess::userIdForToken(std::string token) {
    try {
        auto user = co_await client_.userForToken(std::move(token));
        co_return user.id;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Unlike requireSession(), this hides why there is no session; use that one where the reason
// matters.
asio::awaitable<std::optional<BackendAccess::Session>> BackendClientAccess::currentSession() {
    try {
        auto session = co_await client_.session();
        co_return Session{session.accessToken, session.user.id};
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

asio::awaitable<BackendAccess::Session> BackendClientAccess::requireSession() {
    auto session = co_await client_.session();
    co_return Session{session.accessToken, session.user.id};
}

asio::awaitable<boost::json::value> BackendClientAccess::selectMachines(Uuid userId) {
    SelectQuery query;
    query.filters.push_back(idIs("user_id", userId));
    co_return co_await client_.select("machines", std::move(query));
}

asio::awaitable<void> BackendClientAccess::updateMachine(Uuid machineId, boost::json::object columns) {
    // The id filter confines the update to one machine; without it the new columns would not be
    // tied to any particular row.
    std::vector<Filter> filters{idIs("id", machineId)};
    co_await client_.update("machines", std::move(columns), std::move(filters));
}

asio::awaitable<boost::json::value> BackendClientAccess::insertMachine(boost::json::object columns) {
    // These options ask for the inserted row itself, as a single value, so the caller can read
    // columns the backend filled in.
    WriteOptions options;
    options.returning = Returning::representation;
    options.single = true;
    co_return co_await client_.insert("machines", boost::json::value(std::move(columns)), std::move(options));
}

asio::awaitable<boost::json::value> BackendClientAccess::insertWorkspace(boost::json::object columns) {
    WriteOptions options;
    options.returning = Returning::representation;
    options.single = true;
    co_return co_await client_.insert("workspaces", boost::json::value(std::move(columns)), std::move(options));
}

asio::awaitable<boost::json::value> BackendClientAccess::selectMachinePublicKeys(Uuid machineId) {
    SelectQuery query;
    query.columns = "public_key";
    query.filters.push_back(idIs("machine_id", machineId));
    co_return co_await client_.select("machine_tokens", std::move(query));
}

asio::awaitable<void> BackendClientAccess::registerMachinePublicKey(boost::json::object params) {
    // The argument is wrapped in a named optional first, then moved into the call.
    std::optional<boost::json::object> arguments(std::move(params));
    co_await client_.rpc("register_machine_public_key", std::move(arguments));
}

// Only the sessionExpired kind becomes SessionEndedError; other errors keep their type, so a
// caller can tell a passing failure from a session that is over. On success it returns the new
// access token.
asio::awaitable<std::string> BackendClientAccess::refreshSession() {
    std::optional<BackendSession> session;
    std::string ended;
    try {
        session = co_await client_.refreshSession();
    } catch (const BackendError& e) {
        if (e.kind() != BackendError::Kind::sessionExpired) throw;
        ended = e.what();
    }
    // Said in the log's own words: the user must act, no retry mends this.
    if (!session)
        throw SessionEndedError("the backend has ended this computer's session (" + ended +
                                "); the user must sign in again");
    co_return session->accessToken;
}

// Blocks the calling thread for about `timeout` at most while the request runs. The caller passes
// the access token in, so no session lookup is needed here.
void BackendClientAccess::markMachineOfflineBlocking(const Uuid& machineId, const std::string& accessToken,
                                                     const boost::json::object& columns,
                                                     std::chrono::milliseconds timeout) noexcept {
    try {
        HttpRequest request;
        request.method = "PATCH";
        request.url = client_.projectEndpoint({"rest", "v1", "machines"});
        // For a machine id this gives a query of the form id=eq.<UUID>, which limits the PATCH to
        // that row.
        request.url.set_encoded_query(buildQueryString({{"id", "eq." + uuidUpper(machineId)}}));
        request.headers = {{"Content-Type", "application/json"},
                           {"apikey", client_.anonKey()},
                           {"Authorization", "Bearer " + accessToken}};
        request.body = boost::json::serialize(columns);
        request.timeout = timeout;

        // A client and a context of its own: the daemon's may be stopped or
        // busy by now, and the wait must end at `timeout` whatever happens.
        asio::io_context io;
        auto http = std::make_shared<BeastHttpClient>(io.get_executor());
        // Spawning only queues the coroutine; nothing is sent until run_for() below drives the
        // context on this thread. Client and request are moved into the coroutine, so they last as
        // long as it does.
        asio::co_spawn(io, sendIgnoringAnswer(std::move(http), std::move(request)), asio::detached);
        // Returns as soon as the exchange finishes, or when the time is up. With a timeout of 2000
        // ms, an answer after 300 ms ends the wait at 300; with no answer it ends at about 2000,
        // and the suspended coroutine is destroyed along with the context.
        io.run_for(timeout);
    } catch (const std::exception&) {
        // Best effort, like the send itself: the process is quitting and
        // nobody is left to tell.
    }
}

}  // namespace bexil
