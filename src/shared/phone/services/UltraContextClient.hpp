#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "platform/HttpClient.hpp"
#include "shared/account/BackendClient.hpp"
#include "shared/phone/services/UltraContextError.hpp"
#include "shared/phone/services/UltraContextSession.hpp"
#include "shared/util/ChangePublisher.hpp"

namespace bexil::phone {

// The phone's client of the external context store, reached only through
// the backend's "ultracontext-proxy" function as the signed-in user.
// Belongs to the main executor. Every request reads the access token anew;
// an answer with an error status is an UltraContextError(status).
class UltraContextClient {
public:
    UltraContextClient(boost::asio::any_io_executor mainExecutor, BackendClient& backend, HttpClient& http);

    const std::vector<UltraContextSession>& sessions() const noexcept { return sessions_; }
    bool isLoading() const noexcept { return isLoading_; }
    ChangePublisher& objectWillChange() noexcept { return objectWillChange_; }
    const std::string& proxyURL() const noexcept { return proxyURL_; }
    bool isAvailable() const noexcept { return true; }

    static constexpr std::chrono::seconds kRequestTimeout{60};

    // The answer's body. UltraContextError without a token or a URL,
    // HttpError without an answer.
    boost::asio::awaitable<std::string> postToProxy(boost::json::object body);
    boost::asio::awaitable<UltraContextSession> createSession(std::optional<std::string> projectPath,
                                                              std::optional<std::string> engineType);
    boost::asio::awaitable<UltraContextSession> getSession(std::string id, std::optional<std::int64_t> limit,
                                                           std::optional<std::int64_t> offset);
    boost::asio::awaitable<void> appendMessage(std::string id, std::string role, std::string content);
    boost::asio::awaitable<std::vector<UltraContextSession>> listSessions();
    // Drops the sessions from `sessions()` once the store has accepted.
    boost::asio::awaitable<void> deleteSessions(std::vector<std::string> ids);
    // Never throws: a failure keeps `sessions()`.
    boost::asio::awaitable<void> loadSessions();

    // The "list" answer: {"data": [...]} or a bare array. DecodingError otherwise.
    static std::vector<UltraContextSession> decodeList(const std::string& body);

private:
    boost::asio::awaitable<std::string> post(boost::json::object body);

    boost::asio::any_io_executor executor_;
    BackendClient& backend_;
    HttpClient& http_;
    std::string proxyURL_;
    ChangePublisher objectWillChange_;
    std::vector<UltraContextSession> sessions_;
    bool isLoading_ = false;
};

}  // namespace bexil::phone
