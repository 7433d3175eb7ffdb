#include "support/StandinBackendAccess.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "support/LoopbackHttpClient.hpp"

namespace bexil::testing {
namespace asio = boost::asio;

namespace {

using Reply = StandinBackendAccess::Reply;

Reply sendNow(std::uint16_t port, const StandinBackendAccess::Request& request) {
    LoopbackHttpClient client(port, request.timeout);
    auto answer = client.send(request.method, request.target, request.headers, request.body);
    return Reply{answer.status, answer.body};
}

asio::awaitable<Reply> sendOnPool(std::uint16_t port, StandinBackendAccess::Request request) {
    co_return sendNow(port, request);
}

std::string errorText(const Reply& reply) {
    if (reply.status == 0) return "The request timed out.";
    try {
        auto body = boost::json::parse(reply.body);
        if (body.is_object()) {
            for (auto key : {"message", "msg", "error_description"})
                if (auto* text = body.as_object().if_contains(key); text && text->is_string())
                    return std::string(text->as_string());
        }
    } catch (const std::exception&) {}
    return "The backend answered " + std::to_string(reply.status);
}

}  // namespace

StandinBackendAccess::StandinBackendAccess(std::uint16_t port, std::string anonKey)
    : port_(port),
      anonKey_(std::move(anonKey)),
      ownPool_(std::make_unique<asio::thread_pool>(2)),
      blocking_(ownPool_->get_executor()) {}

StandinBackendAccess::~StandinBackendAccess() { ownPool_->join(); }

void StandinBackendAccess::setBlockingExecutor(asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    blocking_ = std::move(executor);
}

void StandinBackendAccess::failNext(std::string operation, std::string message) {
    std::lock_guard lock(mutex_);
    failures_[std::move(operation)] = std::move(message);
}

void StandinBackendAccess::signIn(std::string accessToken, std::string refreshToken, Uuid userId) {
    std::lock_guard lock(mutex_);
    session_ = Session{std::move(accessToken), userId};
    refreshToken_ = std::move(refreshToken);
}

void StandinBackendAccess::signOut() {
    std::lock_guard lock(mutex_);
    session_.reset();
    refreshToken_.clear();
}

std::optional<std::string> StandinBackendAccess::accessToken() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->accessToken;
}

void StandinBackendAccess::setObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void StandinBackendAccess::observe(std::string_view operation) {
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer) observer(operation);
    std::lock_guard lock(mutex_);
    auto it = failures_.find(operation.substr(0, operation.find(':')));
    if (it == failures_.end()) return;
    auto message = std::move(it->second);
    failures_.erase(it);
    throw BackendAccessError(message);
}

std::vector<std::chrono::milliseconds> StandinBackendAccess::quitTimeouts() const {
    std::lock_guard lock(mutex_);
    return quitTimeouts_;
}

StandinBackendAccess::Request StandinBackendAccess::request(std::string method, std::string target,
                                                            std::string body) const {
    std::string bearer;
    {
        std::lock_guard lock(mutex_);
        bearer = session_ ? session_->accessToken : anonKey_;
    }
    Request request{std::move(method), std::move(target), {}, std::move(body)};
    request.headers = {
        {"apikey", anonKey_}, {"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}};
    return request;
}

asio::awaitable<Reply> StandinBackendAccess::exchange(Request request) {
    asio::any_io_executor blocking;
    {
        std::lock_guard lock(mutex_);
        blocking = blocking_;
    }
    co_return co_await asio::co_spawn(blocking, sendOnPool(port_, std::move(request)), asio::use_awaitable);
}

boost::json::value StandinBackendAccess::answerOf(const Reply& reply) {
    if (reply.status < 200 || reply.status > 299) throw BackendAccessError(errorText(reply));
    if (reply.body.empty()) return nullptr;
    return boost::json::parse(reply.body);
}

asio::awaitable<std::optional<Uuid>> StandinBackendAccess::userIdForToken(std::string token) {
    observe("userIdForToken");
    auto get = request("GET", "/auth/v1/user");
    get.headers[1].second = "Bearer " + token;
    auto reply = co_await exchange(std::move(get));
    if (reply.status != 200) co_return std::nullopt;
    try {
        auto user = boost::json::parse(reply.body);
        co_return parseUuid(user.at("id").as_string());
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

asio::awaitable<std::optional<BackendAccess::Session>> StandinBackendAccess::currentSession() {
    std::lock_guard lock(mutex_);
    co_return session_;
}

asio::awaitable<boost::json::value> StandinBackendAccess::selectMachines(Uuid userId) {
    observe("selectMachines");
    auto reply = co_await exchange(request("GET", "/rest/v1/machines?select=*&user_id=eq." + uuidUpper(userId)));
    co_return answerOf(reply);
}

asio::awaitable<void> StandinBackendAccess::updateMachine(Uuid machineId, boost::json::object columns) {
    observe("updateMachine:" + std::string(columns.contains("status") ? columns.at("status").as_string() : ""));
    auto patch = request("PATCH", "/rest/v1/machines?id=eq." + uuidUpper(machineId), boost::json::serialize(columns));
    auto reply = co_await exchange(std::move(patch));
    answerOf(reply);
}

asio::awaitable<boost::json::value> StandinBackendAccess::insertMachine(boost::json::object columns) {
    observe("insertMachine");
    auto post = request("POST", "/rest/v1/machines?select=*", boost::json::serialize(columns));
    post.headers.emplace_back("Prefer", "return=representation");
    post.headers.emplace_back("Accept", "application/vnd.pgrst.object+json");
    auto reply = co_await exchange(std::move(post));
    co_return answerOf(reply);
}

asio::awaitable<boost::json::value> StandinBackendAccess::selectMachinePublicKeys(Uuid machineId) {
    observe("selectMachinePublicKeys");
    auto reply = co_await exchange(
        request("GET", "/rest/v1/machine_tokens?select=public_key&machine_id=eq." + uuidUpper(machineId)));
    co_return answerOf(reply);
}

asio::awaitable<void> StandinBackendAccess::registerMachinePublicKey(boost::json::object params) {
    observe("registerMachinePublicKey");
    auto reply =
        co_await exchange(request("POST", "/rest/v1/rpc/register_machine_public_key", boost::json::serialize(params)));
    answerOf(reply);
}

asio::awaitable<std::string> StandinBackendAccess::refreshSession() {
    observe("refreshSession");
    std::string refresh;
    {
        std::lock_guard lock(mutex_);
        if (!session_) throw BackendAccessError("Auth session missing.");
        refresh = refreshToken_;
    }
    auto post = request("POST", "/auth/v1/token?grant_type=refresh_token",
                        boost::json::serialize(boost::json::object{{"refresh_token", refresh}}));
    auto reply = co_await exchange(std::move(post));
    // As the program's own client: only the auth service's codes for a
    // session that no longer exists end it.
    if (reply.status >= 400 && reply.status < 500) {
        boost::system::error_code ec;
        auto body = boost::json::parse(reply.body, ec);
        auto* code = !ec && body.is_object() ? body.as_object().if_contains("error_code") : nullptr;
        if (code && code->is_string() &&
            (code->as_string() == "refresh_token_already_used" || code->as_string() == "refresh_token_not_found" ||
             code->as_string() == "session_not_found"))
            throw SessionEndedError("the backend has ended this computer's session (" + errorText(reply) +
                                    "); the user must sign in again");
    }
    auto answer = answerOf(reply);
    std::string access(answer.at("access_token").as_string());
    std::string next(answer.at("refresh_token").as_string());
    {
        std::lock_guard lock(mutex_);
        if (session_) {
            session_->accessToken = access;
            refreshToken_ = next;
        }
    }
    co_return access;
}

void StandinBackendAccess::markMachineOfflineBlocking(const Uuid& machineId, const std::string& accessToken,
                                                      const boost::json::object& columns,
                                                      std::chrono::milliseconds timeout) noexcept {
    {
        std::lock_guard lock(mutex_);
        quitTimeouts_.push_back(timeout);
    }
    try {
        Request patch{
            "PATCH",
            "/rest/v1/machines?id=eq." + uuidUpper(machineId),
            {{"Content-Type", "application/json"}, {"apikey", anonKey_}, {"Authorization", "Bearer " + accessToken}},
            boost::json::serialize(columns),
            timeout};
        sendNow(port_, patch);
    } catch (const std::exception&) {
        // Best effort: the answer and any failure are ignored.
    }
}

}  // namespace bexil::testing
