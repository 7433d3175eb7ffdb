#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/core/BackendAccess.hpp"

namespace bexil::testing {

// The daemon's backend seam over HTTP to the stand-in backend on loopback:
// auth, the `machines` and `machine_tokens` tables and the key procedure,
// as the hosted backend's REST paths. Requests run on `blocking` (one
// connection each) on a blocking executor, never on the caller's. Signed out until
// signIn(); a refresh replaces both tokens.
class StandinBackendAccess final : public BackendAccess {
public:
    // Told the name of every operation as it begins ("selectMachines",
    // "updateMachine", "refreshSession", …), on the caller's thread.
    using Observer = std::function<void(std::string_view operation)>;

    StandinBackendAccess(std::uint16_t port, std::string anonKey);
    ~StandinBackendAccess() override;

    // Runs the requests on `executor` from now on (the daemon runtime's
    // blocking pool, which is joined before the daemon's contexts go away).
    void setBlockingExecutor(boost::asio::any_io_executor executor);

    void signIn(std::string accessToken, std::string refreshToken, Uuid userId);
    void signOut();
    std::optional<std::string> accessToken() const;
    void setObserver(Observer observer);
    // The next call of `operation` fails with `message` instead of asking.
    void failNext(std::string operation, std::string message);

    boost::asio::awaitable<std::optional<Uuid>> userIdForToken(std::string token) override;
    boost::asio::awaitable<std::optional<Session>> currentSession() override;
    boost::asio::awaitable<boost::json::value> selectMachines(Uuid userId) override;
    boost::asio::awaitable<void> updateMachine(Uuid machineId, boost::json::object columns) override;
    boost::asio::awaitable<boost::json::value> insertMachine(boost::json::object columns) override;
    boost::asio::awaitable<boost::json::value> selectMachinePublicKeys(Uuid machineId) override;
    boost::asio::awaitable<void> registerMachinePublicKey(boost::json::object params) override;
    boost::asio::awaitable<std::string> refreshSession() override;
    void markMachineOfflineBlocking(const Uuid& machineId, const std::string& accessToken,
                                    const boost::json::object& columns,
                                    std::chrono::milliseconds timeout) noexcept override;

    // The limits the quit-time requests were given.
    std::vector<std::chrono::milliseconds> quitTimeouts() const;

    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::chrono::milliseconds timeout{5000};
    };
    struct Reply {
        int status = 0;
        std::string body;
    };

private:
    Request request(std::string method, std::string target, std::string body = {}) const;
    boost::asio::awaitable<Reply> exchange(Request request);
    // The answer's JSON; BackendAccessError for no answer or an error status.
    static boost::json::value answerOf(const Reply& reply);
    // Tells the observer, then throws a failure set for the operation.
    void observe(std::string_view operation);

    std::uint16_t port_;
    std::string anonKey_;
    std::unique_ptr<boost::asio::thread_pool> ownPool_;
    boost::asio::any_io_executor blocking_;
    mutable std::mutex mutex_;
    std::optional<Session> session_;
    std::string refreshToken_;
    Observer observer_;
    std::map<std::string, std::string, std::less<>> failures_;
    std::vector<std::chrono::milliseconds> quitTimeouts_;
};

}  // namespace bexil::testing
