#include "daemon/orchestration/ContextStoreProxy.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "daemon/orchestration/ContextStoreText.hpp"

namespace bexil::orchestration {
namespace asio = boost::asio;

ContextStoreProxy::ContextStoreProxy(BackendClient& backend, HttpClient& http)
    : backend_(backend), http_(http), proxyURL_(ultraContextProxyURL(std::string(backend.projectURL().buffer()))) {}

std::string ContextStoreProxy::ultraContextProxyURL(std::string projectURL) {
    auto first = projectURL.find_first_not_of('/');
    if (first == std::string::npos)
        projectURL.clear();
    else
        projectURL = projectURL.substr(first, projectURL.find_last_not_of('/') - first + 1);
    return projectURL + "/functions/v1/ultracontext-proxy";
}

asio::awaitable<std::string> ContextStoreProxy::postToProxy(Body body) {
    auto parsed = boost::urls::parse_absolute_uri(proxyURL_);
    if (!parsed) throw ContextStoreError(ContextStoreError::Kind::badURL, "bad URL");
    std::string token;
    try {
        auto read = backend_.session();
        token = (co_await std::move(read)).accessToken;
    } catch (const std::exception&) {
        throw ContextStoreError(ContextStoreError::Kind::authenticationRequired, "authentication required");
    }
    boost::json::object object;
    for (auto& [key, value] : body) object[key] = value;

    HttpRequest request;
    request.method = "POST";
    request.url = boost::urls::url(*parsed);
    request.timeout = kTimeout;
    request.headers = {
        {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}, {"apikey", backend_.anonKey()}};
    request.body = boost::json::serialize(object);
    try {
        auto exchange = http_.send(std::move(request));
        auto response = co_await std::move(exchange);
        co_return std::move(response.body);
    } catch (const HttpError& e) {
        throw ContextStoreError(ContextStoreError::Kind::transport, e.what());
    }
}

asio::awaitable<std::string> ContextStoreProxy::createContext(std::optional<std::string> projectPath,
                                                              std::optional<std::string> engineType,
                                                              std::optional<std::string> workspaceId) {
    Body body{{"action", "create"}};
    if (projectPath) body["project_path"] = *projectPath;
    if (engineType) body["engine_type"] = *engineType;
    if (workspaceId) body["workspace_id"] = *workspaceId;
    auto post = postToProxy(std::move(body));
    auto reply = co_await std::move(post);
    boost::system::error_code ec;
    auto value = boost::json::parse(reply, ec);
    if (!ec && value.is_object())
        if (auto* id = value.get_object().if_contains("id"); id && id->is_string())
            co_return std::string(id->get_string());
    throw ContextStoreError(ContextStoreError::Kind::decoding, "the create reply holds no id");
}

asio::awaitable<void> ContextStoreProxy::appendMessage(std::string contextId, std::string role, std::string content) {
    Body body{{"action", "message"},
              {"id", std::move(contextId)},
              {"role", std::move(role)},
              {"content", contextStoreText::redactSecrets(std::move(content))}};
    auto post = postToProxy(std::move(body));
    co_await std::move(post);
}

}  // namespace bexil::orchestration
