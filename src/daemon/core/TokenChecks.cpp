/*
 * Reads the session id out of JWT-shaped access tokens without verifying their signature, and asks
 * the backend whether a token belongs to the owner. OwnSessionsBackend forwards calls to the
 * backend it wraps and, under a mutex, notes the session of the tokens its session calls return. A
 * check goes through the token's form, the memory of recent refusals, a wait for a turn, the
 * backend call and the comparison with the owner. The turn counters and the refusal memory have no
 * lock, so all checks must run on one executor.
 */
#include "daemon/core/TokenChecks.hpp"

#include <boost/json/parse.hpp>

#include "shared/util/Base64.hpp"
#include "shared/util/Hex.hpp"
#include "shared/util/Sha256.hpp"

namespace bexil {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Far longer than any access token; a longer one is not one.
constexpr std::size_t kMaxTokenSize = 16 * 1024;
// How often a check that waits for a place in flight looks again.
constexpr Clock::Duration kTurnPoll = 20ms;

// Maps the URL-safe alphabet to the standard one and pads to a multiple of four: "ab-_xy" becomes
// "ab+/xy==". Padding or a standard '+' or '/' in the input is refused, as JWT parts use none of
// them.
std::optional<Bytes> base64UrlDecode(std::string_view part) {
    if (part.empty()) return std::nullopt;
    std::string standard;
    standard.reserve(part.size() + 3);
    for (char c : part) {
        if (c == '-')
            standard += '+';
        else if (c == '_')
            standard += '/';
        else if (c == '+' || c == '/' || c == '=')
            return std::nullopt;
        else
            standard += c;
    }
    while (standard.size() % 4 != 0) standard += '=';
    return base64Decode(standard);
}

std::optional<json::object> jsonObjectPart(std::string_view part) {
    auto bytes = base64UrlDecode(part);
    if (!bytes) return std::nullopt;
    boost::system::error_code ec;
    auto value = json::parse(asText(*bytes), ec);
    // An array, a string or a number is valid JSON too, but only an object can hold claims.
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

}  // namespace

std::optional<AccessTokenClaims> readAccessToken(std::string_view token) {
    if (token.empty() || token.size() > kMaxTokenSize) return std::nullopt;
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = token.find('.', first + 1);
    // The search for a third dot starts after the second, so a token with more than three parts is
    // refused.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    auto header = jsonObjectPart(token.substr(0, first));
    auto claims = jsonObjectPart(token.substr(first + 1, second - first - 1));
    if (!header || !claims || !header->contains("alg") || !base64UrlDecode(token.substr(second + 1)))
        return std::nullopt;
    AccessTokenClaims read;
    // A session_id that is absent or not a string leaves sessionId empty; the token still counts
    // as readable.
    if (auto* session = claims->if_contains("session_id"); session && session->is_string())
        read.sessionId = std::string(session->as_string());
    return read;
}

// ---- The daemon's own sessions ----

void OwnSessions::note(std::string_view accessToken) {
    auto claims = readAccessToken(accessToken);
    // Nothing is ever removed, so a session stays known after its token was refreshed.
    if (claims && claims->sessionId) ids_.insert(*claims->sessionId);
}

std::shared_ptr<OwnSessionsBackend> OwnSessionsBackend::wrap(std::shared_ptr<BackendAccess> backend) {
    // Wrapping a wrapper would split the noted sessions over two sets; the existing one is shared
    // instead.
    if (auto already = std::dynamic_pointer_cast<OwnSessionsBackend>(backend)) return already;
    if (!backend) return nullptr;
    return std::make_shared<OwnSessionsBackend>(std::move(backend));
}

bool OwnSessionsBackend::isOwnSession(const std::string& sessionId) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(sessionId);
}

void OwnSessionsBackend::note(std::string_view token) {
    std::lock_guard lock(mutex_);
    sessions_.note(token);
}

asio::awaitable<std::optional<Uuid>> OwnSessionsBackend::userIdForToken(std::string token) {
    // Passed on without noting: this is a token under check, not one the daemon read as its own.
    co_return co_await inner_->userIdForToken(std::move(token));
}

asio::awaitable<std::optional<BackendAccess::Session>> OwnSessionsBackend::currentSession() {
    auto session = co_await inner_->currentSession();
    // Noted before the caller gets the token, so isOwnSession() knows the session before the token
    // can be used.
    if (session) note(session->accessToken);
    co_return session;
}

asio::awaitable<BackendAccess::Session> OwnSessionsBackend::requireSession() {
    auto session = co_await inner_->requireSession();
    note(session.accessToken);
    co_return session;
}

asio::awaitable<json::value> OwnSessionsBackend::selectMachines(Uuid userId) {
    co_return co_await inner_->selectMachines(userId);
}

asio::awaitable<void> OwnSessionsBackend::updateMachine(Uuid machineId, json::object columns) {
    co_await inner_->updateMachine(machineId, std::move(columns));
}

asio::awaitable<json::value> OwnSessionsBackend::insertMachine(json::object columns) {
    co_return co_await inner_->insertMachine(std::move(columns));
}

asio::awaitable<json::value> OwnSessionsBackend::insertWorkspace(json::object columns) {
    co_return co_await inner_->insertWorkspace(std::move(columns));
}

asio::awaitable<json::value> OwnSessionsBackend::selectMachinePublicKeys(Uuid machineId) {
    co_return co_await inner_->selectMachinePublicKeys(machineId);
}

asio::awaitable<void> OwnSessionsBackend::registerMachinePublicKey(json::object params) {
    co_await inner_->registerMachinePublicKey(std::move(params));
}

asio::awaitable<std::string> OwnSessionsBackend::refreshSession() {
    auto token = co_await inner_->refreshSession();
    note(token);
    co_return token;
}

void OwnSessionsBackend::markMachineOfflineBlocking(const Uuid& machineId, const std::string& accessToken,
                                                    const json::object& columns,
                                                    std::chrono::milliseconds timeout) noexcept {
    inner_->markMachineOfflineBlocking(machineId, accessToken, columns, timeout);
}

// ---- Token checks ----

TokenChecks::TokenChecks(Clock& clock, std::shared_ptr<BackendAccess> backend,
                         std::function<std::optional<Uuid>()> owner, Limits limits)
    : clock_(clock), backend_(std::move(backend)), owner_(std::move(owner)), limits_(limits) {}

asio::awaitable<TokenChecks::Result> TokenChecks::check(std::string token) {
    Result result;
    auto claims = readAccessToken(token);
    // Not a JWT: no backend would take it.
    if (!claims) co_return result;
    result.claims = std::move(*claims);
    // The digest stands in for the token, so refused tokens are not kept and each key has the same
    // length.
    std::string key = hexLower(sha256(asBytes(token)));
    if (refusedLately(key)) co_return result;
    if (!co_await takeTurn()) {
        // Not remembered as a refusal: the token was never judged and may be tried again.
        result.verdict = Verdict::busy;
        co_return result;
    }
    std::optional<Uuid> user;
    try {
        ++backendCalls_;
        user = co_await backend_->userIdForToken(std::move(token));
    } catch (const std::exception&) {
        // A token the backend cannot check is refused like a wrong one.
        user.reset();
    }
    // Reached after an answer and after a caught failure alike, or a failing backend would use up
    // the places in flight for good.
    endTurn();
    // Asked after the backend answered, so a change of owner during the wait counts. With no owner
    // known, the token is refused.
    auto owner = owner_();
    if (user && owner && *user == *owner) {
        result.verdict = Verdict::owner;
        co_return result;
    }
    rememberRefusal(std::move(key));
    co_return result;
}

bool TokenChecks::refusedLately(const std::string& key) {
    auto now = clock_.now();
    // All refusals last equally long, so the front expires first. A token refused twice has two
    // queue entries: if they end at 30 s and 35 s, the map holds 35 s, and the first entry must
    // not erase it.
    while (!refusalOrder_.empty() && refusalOrder_.front().first <= now) {
        auto found = refused_.find(refusalOrder_.front().second);
        if (found != refused_.end() && found->second <= now) refused_.erase(found);
        refusalOrder_.pop_front();
    }
    return refused_.contains(key);
}

void TokenChecks::rememberRefusal(std::string key) {
    auto until = clock_.now() + limits_.refusalMemory;
    // At capacity the oldest refusals are forgotten early; such a token costs another backend call
    // if it returns.
    while (refused_.size() >= limits_.refusalCapacity && !refusalOrder_.empty()) {
        refused_.erase(refusalOrder_.front().second);
        refusalOrder_.pop_front();
    }
    refused_[key] = until;
    refusalOrder_.emplace_back(until, std::move(key));
}

asio::awaitable<bool> TokenChecks::takeTurn() {
    if (waiting_ >= limits_.maxWaiting) co_return false;
    ++waiting_;
    for (;;) {
        auto now = clock_.now();
        while (!started_.empty() && started_.front() + 1s <= now) started_.pop_front();
        if (inFlight_ < limits_.maxInFlight && started_.size() < limits_.perSecond) break;
        Clock::Duration pause = kTurnPoll;
        // With perSecond at 10 and the oldest of ten starts 400 ms ago, the pause is 600 ms. A
        // wait for a place in flight polls instead, because endTurn() wakes nobody.
        if (started_.size() >= limits_.perSecond) pause = std::max(pause, started_.front() + 1s - now);
        try {
            co_await sleepFor(clock_, pause);
        } catch (const std::exception&) {
            // A wait that fails gives its waiting place back, and check() reports busy.
            --waiting_;
            co_return false;
        }
    }
    // Nothing suspends between the test that ended the loop and these updates, so no other check
    // on this executor can take the same place.
    --waiting_;
    ++inFlight_;
    started_.push_back(clock_.now());
    co_return true;
}

void TokenChecks::endTurn() {
    if (inFlight_ > 0) --inFlight_;
}

}  // namespace bexil
