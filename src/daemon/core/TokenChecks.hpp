#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/BackendAccess.hpp"
#include "platform/Clock.hpp"
#include "shared/util/Uuid.hpp"

namespace bexil {

// What an access token says of itself once it has the form of a JWT (three
// base64url parts, the first two JSON objects). The claims are only as good
// as the backend's word on the token.
struct AccessTokenClaims {
    std::optional<std::string> sessionId;
};
std::optional<AccessTokenClaims> readAccessToken(std::string_view token);

// The sessions the daemon has signed in with, as its tokens name them: the
// relay sees those tokens in the daemon's login frame, so none of them may
// prove a phone.
class OwnSessions {
public:
    void note(std::string_view accessToken);
    bool contains(const std::string& sessionId) const { return ids_.contains(sessionId); }

private:
    std::set<std::string> ids_;
};

// The backend seam of the daemon with every token it reads of its own noted.
class OwnSessionsBackend final : public BackendAccess {
public:
    // The one already in front of `backend` when it is one.
    static std::shared_ptr<OwnSessionsBackend> wrap(std::shared_ptr<BackendAccess> backend);
    explicit OwnSessionsBackend(std::shared_ptr<BackendAccess> inner) : inner_(std::move(inner)) {}

    // Whether a token the daemon read of its own named this session; any thread.
    bool isOwnSession(const std::string& sessionId) const;

    boost::asio::awaitable<std::optional<Uuid>> userIdForToken(std::string token) override;
    boost::asio::awaitable<std::optional<Session>> currentSession() override;
    boost::asio::awaitable<Session> requireSession() override;
    boost::asio::awaitable<boost::json::value> selectMachines(Uuid userId) override;
    boost::asio::awaitable<void> updateMachine(Uuid machineId, boost::json::object columns) override;
    boost::asio::awaitable<boost::json::value> insertMachine(boost::json::object columns) override;
    boost::asio::awaitable<boost::json::value> insertWorkspace(boost::json::object columns) override;
    boost::asio::awaitable<boost::json::value> selectMachinePublicKeys(Uuid machineId) override;
    boost::asio::awaitable<void> registerMachinePublicKey(boost::json::object params) override;
    boost::asio::awaitable<std::string> refreshSession() override;
    void markMachineOfflineBlocking(const Uuid& machineId, const std::string& accessToken,
                                    const boost::json::object& columns,
                                    std::chrono::milliseconds timeout) noexcept override;

private:
    void note(std::string_view token);

    std::shared_ptr<BackendAccess> inner_;
    // Tokens come back on whatever thread the backend answers on.
    mutable std::mutex mutex_;
    OwnSessions sessions_;
};

struct TokenCheckLimits {
    // Checks with the backend at one time, and begun in one second, for
    // every peer together.
    std::size_t maxInFlight = 4;
    std::size_t perSecond = 10;
    // Checks waiting for their turn; one more is refused at once.
    std::size_t maxWaiting = 64;
    // A token the backend refused is refused again without asking for this long.
    Clock::Duration refusalMemory = std::chrono::seconds(30);
    std::size_t refusalCapacity = 4096;
};

// Whether a token belongs to the machine's owner, asked of the backend at
// a bounded pace: a token that is not a JWT is refused without asking, and
// one refused a moment ago is refused again without asking. Main actor.
class TokenChecks {
public:
    using Limits = TokenCheckLimits;
    enum class Verdict { owner, refused, busy };
    struct Result {
        Verdict verdict = Verdict::refused;
        AccessTokenClaims claims;
    };

    TokenChecks(Clock& clock, std::shared_ptr<BackendAccess> backend, std::function<std::optional<Uuid>()> owner,
                Limits limits = {});

    boost::asio::awaitable<Result> check(std::string token);

    // Backend calls made so far.
    std::size_t backendCalls() const noexcept { return backendCalls_; }

private:
    bool refusedLately(const std::string& key);
    void rememberRefusal(std::string key);
    // Waits for a free place within the budget; false when too many wait.
    boost::asio::awaitable<bool> takeTurn();
    void endTurn();

    Clock& clock_;
    std::shared_ptr<BackendAccess> backend_;
    std::function<std::optional<Uuid>()> owner_;
    Limits limits_;
    std::size_t backendCalls_ = 0;
    std::size_t inFlight_ = 0;
    std::size_t waiting_ = 0;
    // When the checks of the last second began, oldest first.
    std::deque<Clock::TimePoint> started_;
    // SHA-256 of refused tokens, with when to forget them.
    std::map<std::string, Clock::TimePoint> refused_;
    std::deque<std::pair<Clock::TimePoint, std::string>> refusalOrder_;
};

}  // namespace bexil
