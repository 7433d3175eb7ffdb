/*
 * Sends each context-store action as a JSON POST to one proxy address and decodes the answer. All
 * actions go through postToProxy, which runs post on the main executor; post adds the credentials
 * and turns an error status into an exception. Most actions only return what they decoded, while
 * loadSessions and deleteSessions also publish changes to the shared session list. Those changes
 * are made on the main executor after the answer has arrived.
 */
#include "shared/phone/services/UltraContextClient.hpp"

#include <algorithm>
#include <set>

#include <boost/url/parse.hpp>

#include "shared/util/Json.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::phone {

namespace asio = boost::asio;

namespace {

// Cuts the slashes from both ends before adding the function path, so the join has exactly one:
// "/ab/" has its first other character at 1 and its last at 2, and keeps the 2 characters "ab". An
// address that is empty or all slashes leaves a path without a scheme, which post later rejects as
// badURL.
std::string proxyAddress(const boost::urls::url& project) {
    std::string text(project.buffer());
    auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return "/functions/v1/ultracontext-proxy";
    auto last = text.find_last_not_of('/');
    return text.substr(first, last - first + 1) + "/functions/v1/ultracontext-proxy";
}

// Reads the list as a whole: one element that is not a session throws and no partial list is
// returned.
std::vector<UltraContextSession> sessionList(const boost::json::value& value) {
    if (!value.is_array()) throw DecodingError("type mismatch: sessions");
    std::vector<UltraContextSession> sessions;
    sessions.reserve(value.get_array().size());
    for (const auto& item : value.get_array()) sessions.push_back(UltraContextSession::fromJson(item));
    return sessions;
}

}  // namespace

// The proxy address is worked out once, here. A bad one does not fail the construction but every
// later request.
UltraContextClient::UltraContextClient(asio::any_io_executor mainExecutor, BackendClient& backend, HttpClient& http)
    : executor_(std::move(mainExecutor)),
      backend_(backend),
      http_(http),
      proxyURL_(proxyAddress(backend.projectURL())) {}

asio::awaitable<std::string> UltraContextClient::postToProxy(boost::json::object body) {
    auto op = runOn(executor_, post(std::move(body)));
    co_return co_await std::move(op);
}

asio::awaitable<std::string> UltraContextClient::post(boost::json::object body) {
    // Checked before the session is asked for, so a bad address is reported even when nobody is
    // signed in.
    auto url = boost::urls::parse_absolute_uri(proxyURL_);
    if (!url) throw UltraContextError(UltraContextError::Kind::badURL, "The context store address is not a URL");
    // The token outlives the try block so that each failure to get a session, whatever its type,
    // ends in the same userAuthenticationRequired error below.
    std::optional<std::string> token;
    try {
        auto session = co_await backend_.session();
        token = session.accessToken;
    } catch (const std::exception&) {
        // Nobody signed in, or the session could not be renewed.
    }
    if (!token)
        throw UltraContextError(UltraContextError::Kind::userAuthenticationRequired,
                                "Sign in to reach the context store");
    HttpRequest request;
    request.method = "POST";
    // The parsed result only views the characters of proxyURL_; the request gets a URL that owns
    // its text.
    request.url = boost::urls::url(*url);
    request.timeout = kRequestTimeout;
    request.headers = {
        {"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}, {"apikey", backend_.anonKey()}};
    request.body = boost::json::serialize(body);
    auto response = co_await http_.send(std::move(request));
    // An error answer is a failure, not a reply to decode or to take as done.
    if (response.status < 200 || response.status > 299)
        throw UltraContextError(UltraContextError::Kind::status,
                                "The context store answered with status " + std::to_string(response.status),
                                response.status);
    // A member of a local object is not moved implicitly, so without std::move the body would be
    // copied.
    co_return std::move(response.body);
}

asio::awaitable<UltraContextSession> UltraContextClient::createSession(std::optional<std::string> projectPath,
                                                                       std::optional<std::string> engineType) {
    boost::json::object body{{"action", "create"}};
    if (projectPath) body["project_path"] = *projectPath;
    if (engineType) body["engine_type"] = *engineType;
    auto answer = co_await postToProxy(std::move(body));
    // Only the id is taken from the answer; path and engine are the caller's own values and the
    // other fields keep their defaults. The published list is not touched, so the new session
    // shows there only after a load.
    UltraContextSession session;
    session.id = json::requireString(json::requireObject(json::parse(answer)), "id");
    session.projectPath = std::move(projectPath);
    session.engineType = std::move(engineType);
    co_return session;
}

asio::awaitable<UltraContextSession> UltraContextClient::getSession(std::string id, std::optional<std::int64_t> limit,
                                                                    std::optional<std::int64_t> offset) {
    boost::json::object body{{"action", "get"}, {"id", id}};
    // The test is for presence, so a limit or offset of 0 is sent.
    if (limit) body["limit"] = *limit;
    if (offset) body["offset"] = *offset;
    auto answer = co_await postToProxy(std::move(body));
    co_return UltraContextSession::fromJson(json::parse(answer));
}

asio::awaitable<void> UltraContextClient::appendMessage(std::string id, std::string role, std::string content) {
    boost::json::object body{{"action", "message"}, {"id", id}, {"role", role}, {"content", content}};
    // The answer's body is dropped; success means that no exception was thrown.
    co_await postToProxy(std::move(body));
}

std::vector<UltraContextSession> UltraContextClient::decodeList(const std::string& body) {
    auto value = json::parse(body);
    if (value.is_object() && !value.get_object().empty() && value.get_object().contains("data")) {
        try {
            std::vector<UltraContextSession> data;
            for (const auto& member : value.get_object()) {
                // Every member has to read as a session list, though only "data" is returned. For
                // {"data": [], "total": 3} the number throws, and the reading below then throws as
                // well, because the value is an object and not an array.
                auto list = sessionList(member.value());
                if (member.key() == "data") data = std::move(list);
            }
            return data;
        } catch (const DecodingError&) {
            // Falls through to the bare-array reading, whose error counts.
        }
    }
    return sessionList(value);
}

asio::awaitable<std::vector<UltraContextSession>> UltraContextClient::listSessions() {
    // The decoded list goes to the caller only; loadSessions is what publishes it.
    boost::json::object body{{"action", "list"}};
    auto answer = co_await postToProxy(std::move(body));
    co_return decodeList(answer);
}

asio::awaitable<void> UltraContextClient::deleteSessions(std::vector<std::string> ids) {
    boost::json::array list;
    for (const auto& id : ids) list.emplace_back(id);
    boost::json::object body{{"action", "delete"}, {"ids", std::move(list)}};
    // Throws on a refusal, so the local list is changed only after the store has accepted.
    co_await postToProxy(std::move(body));
    auto op = runOn(executor_, [this, ids = std::move(ids)] {
        std::set<std::string> gone(ids.begin(), ids.end());
        // The copy is taken after the answer, so it includes whatever changed in the list during
        // the wait. Ids that are not in the list have no effect.
        auto kept = sessions_;
        std::erase_if(kept, [&](const UltraContextSession& s) { return gone.contains(s.id); });
        publish(objectWillChange_, sessions_, std::move(kept));
    });
    co_await std::move(op);
}

asio::awaitable<void> UltraContextClient::loadSessions() {
    auto op = runOn(executor_, [this]() -> asio::awaitable<void> {
        // Set before the first wait and cleared after the try block. As the handler swallows the
        // exception, success and failure both reach the clearing line.
        publish(objectWillChange_, isLoading_, true);
        try {
            auto sessions = co_await listSessions();
            publish(objectWillChange_, sessions_, std::move(sessions));
        } catch (const std::exception&) {
            // The list stays as it was.
        }
        publish(objectWillChange_, isLoading_, false);
    });
    co_await std::move(op);
}

}  // namespace bexil::phone
