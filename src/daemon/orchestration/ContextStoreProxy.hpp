#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/HttpClient.hpp"
#include "shared/account/BackendClient.hpp"

namespace bexil::orchestration {

// A request to the context store that failed: no valid URL, nobody signed
// in, no answer, or a create answer without an id.
class ContextStoreError : public std::runtime_error {
public:
    enum class Kind { badURL, authenticationRequired, transport, decoding };
    ContextStoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// The backend function "ultracontext-proxy", which relays to the external
// context store. Every request carries the signed-in session, read afresh.
// Message contents are redacted of credentials before they leave.
class ContextStoreProxy {
public:
    using Body = std::map<std::string, std::string>;

    static constexpr std::chrono::seconds kTimeout{60};

    ContextStoreProxy(BackendClient& backend, HttpClient& http);
    virtual ~ContextStoreProxy() = default;

    // The project URL without "/" at either end, then
    // "/functions/v1/ultracontext-proxy".
    const std::string& proxyURL() const noexcept { return proxyURL_; }
    static std::string ultraContextProxyURL(std::string projectURL);

    // POSTs the body as a JSON object and gives the reply body back; the
    // HTTP status is not looked at.
    virtual boost::asio::awaitable<std::string> postToProxy(Body body);

    // The new context's id.
    boost::asio::awaitable<std::string> createContext(std::optional<std::string> projectPath,
                                                      std::optional<std::string> engineType,
                                                      std::optional<std::string> workspaceId);
    boost::asio::awaitable<void> appendMessage(std::string contextId, std::string role, std::string content);

private:
    BackendClient& backend_;
    HttpClient& http_;
    std::string proxyURL_;
};

}  // namespace bexil::orchestration
