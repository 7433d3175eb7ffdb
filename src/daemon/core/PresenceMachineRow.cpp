// The machine's row in `machines`, found or made for the signed-in user,
// its identity and presence columns refreshed and its id learnt as
// `machineId`; the machine key's public half in the backend, its rotation
// on a paired phone's request, and the identity the relay signs in with.
#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/core/MachineKeyStore.hpp"
#include "daemon/core/MachineRegistration.hpp"
#include "daemon/core/Presence.hpp"
#include "shared/protocol/Machine.hpp"
#include "shared/util/Hex.hpp"
#include "shared/util/Json.hpp"
#include "shared/util/Outcome.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoLocalIpError = "No local IP available to register";
constexpr std::string_view kRegisterFailedPrefix = "Register failed: ";

// One row that does not decode fails the whole answer.
std::vector<Machine> decodeMachines(const boost::json::value& answer) {
    if (!answer.is_array()) throw DecodingError("type mismatch: rows");
    std::vector<Machine> rows;
    rows.reserve(answer.get_array().size());
    for (const auto& row : answer.get_array()) rows.push_back(Machine::fromJson(row));
    return rows;
}

// PostgreSQL's hex text form of a byte string: "\x" and two lower-case
// digits per byte.
std::string encodedPublicKey(const Bytes& der) { return "\\x" + hexLower(der); }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The "public_key" of the first row, when there is a row and it has one.
std::optional<std::string> firstPublishedKey(const boost::json::value& answer) {
    if (!answer.is_array()) throw DecodingError("type mismatch: rows");
    std::optional<std::string> first;
    bool isFirst = true;
    for (const auto& row : answer.get_array()) {
        auto key = json::optionalString(json::requireObject(row, "row"), "public_key");
        if (isFirst) first = std::move(key);
        isFirst = false;
    }
    return first;
}

asio::awaitable<Bytes> signWith(std::weak_ptr<MachineKeyStore> weakStore, Bytes message) {
    auto store = weakStore.lock();
    if (!store) throw std::runtime_error("key store deallocated");
    co_return co_await store->sign(std::move(message));
}

}  // namespace

asio::awaitable<bool> Presence::registerMachine() {
    auto hold = daemon_.weakContext().lock();
    MachineRegistration machine;
    machine.hostname = services_.probes->hostName();
    auto address = services_.probes->localIPAddress();
    machine.hardwareUuid = services_.probes->hardwareUUID();
    daemon_.log("registerMachine: starting");
    if (!address) {
        daemon_.log("registerMachine: skipped — no local IP available");
        state_.setLastError(std::string(kNoLocalIpError));
        co_return false;
    }
    machine.localIp = *address;

    auto registering = outcomeOf([&]() -> asio::awaitable<void> {
        auto session = co_await services_.backend->requireSession();
        ownerUserId_ = session.userId;

        // A saved session is no proof the backend takes it: "authenticated"
        // only once the backend has answered the query with it.
        auto answer = co_await services_.backend->selectMachines(session.userId);
        daemon_.log("registerMachine: authenticated");
        auto rows = decodeMachines(answer);
        machine.modelIdentifier = services_.probes->machineModelDescription();
        auto now = runtime_.clock().wallNow();

        if (auto chosen = machine.chooseRow(rows)) {
            state_.setMachineId(chosen->id);
            co_await services_.backend->updateMachine(chosen->id, machine.updateColumns(now));
            daemon_.log("registerMachine: updated");
        } else {
            auto columns = machine.insertColumns(now, session.userId);
            daemon_.log("registerMachine: creating new");
            auto row = co_await services_.backend->insertMachine(std::move(columns));
            auto created = Machine::fromJson(row);
            state_.setMachineId(created.id);
            daemon_.log("registerMachine: created");
        }
    });
    auto registered = co_await std::move(registering);
    const auto& failure = registered.failure;
    if (failure) {
        daemon_.log("registerMachine: FAILED — " + *failure);
        state_.setLastError(std::string(kRegisterFailedPrefix) + *failure);
        co_return false;
    }

    // A success takes back only a registration failure: what another step
    // reported (a LAN server that did not start) is still true.
    const auto& error = state_.lastError();
    if (error && (*error == kNoLocalIpError || error->starts_with(kRegisterFailedPrefix)))
        state_.setLastError(std::nullopt);
    // The relay refuses a login signed with a key the backend does not hold.
    auto publishing = ensureMachinePublicKey(*state_.machineId());
    co_return co_await std::move(publishing);
}

asio::awaitable<void> Presence::registerMachineUntilDone(Registered registered) {
    auto hold = daemon_.weakContext().lock();
    auto registering = registerMachine();
    if (co_await std::move(registering)) co_return;
    onLateRegistration_ = std::move(registered);
    scheduleRegistrationRetry(kRegisterRetryFirstDelay);
}

void Presence::scheduleRegistrationRetry(Clock::Duration delay) {
    if (registrationRetry_) registrationRetry_->cancel();
    daemon_.log("registerMachine: trying again in " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s");
    registrationRetry_ = TaskHandle::spawn(runtime_.mainExecutor(), retryRegistration(delay, registrationRun_));
}

asio::awaitable<void> Presence::retryRegistration(Clock::Duration delay, std::uint64_t run) {
    auto waiting = sleepFor(runtime_.clock(), delay);
    co_await std::move(waiting);
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
    // The attempt runs as a task of its own: the handle it replaces must not
    // cut it short.
    if (auto daemon = daemon_.weakContext().lock())
        asio::co_spawn(runtime_.mainExecutor(), attemptRegistration(delay, run), asio::detached);
}

asio::awaitable<void> Presence::attemptRegistration(Clock::Duration delay, std::uint64_t run) {
    auto hold = daemon_.weakContext().lock();
    if (!hold || run != registrationRun_) co_return;
    auto registering = registerMachine();
    bool done = co_await std::move(registering);
    if (run != registrationRun_) co_return;
    if (!done) {
        scheduleRegistrationRetry(std::min<Clock::Duration>(delay * 2, kRegisterRetryLongestDelay));
        co_return;
    }
    registrationRetry_.reset();
    auto registered = std::exchange(onLateRegistration_, nullptr);
    if (!registered) co_return;
    auto reconnecting = registered();
    co_await std::move(reconnecting);
}

asio::awaitable<bool> Presence::ensureMachinePublicKey(Uuid machineId) {
    auto hold = daemon_.weakContext().lock();
    if (!machineKeyStore_) {
        try {
            machineKeyStore_ =
                std::make_shared<MachineKeyStore>(*services_.keychain, runtime_.actorContext().get_executor());
        } catch (const std::exception& error) {
            daemon_.log(std::string("ensureMachinePublicKey: FAILED — ") + error.what());
            co_return false;
        }
        daemon_.log("ensureMachinePublicKey: created MachineKeyStore (backend=" + machineKeyStore_->backend() + ")");
    }
    auto store = machineKeyStore_;
    auto encoded = encodedPublicKey(store->publicKeyDER());

    std::optional<std::string> failure;
    bool upToDate = false;
    try {
        auto answer = co_await services_.backend->selectMachinePublicKeys(machineId);
        auto published = firstPublishedKey(answer);
        upToDate = published && equalIgnoringCase(*published, encoded);
        if (!upToDate) {
            boost::json::object params{{"p_machine_id", uuidUpper(machineId)}, {"p_public_key", encoded}};
            co_await services_.backend->registerMachinePublicKey(std::move(params));
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        daemon_.log("ensureMachinePublicKey: FAILED — " + *failure);
    } else if (upToDate) {
        daemon_.log("ensureMachinePublicKey: already up-to-date");
    } else {
        daemon_.log("ensureMachinePublicKey: uploaded public key (" + std::to_string(store->publicKeyDER().size()) +
                    " bytes) to Supabase");
    }
    co_return !failure;
}

asio::awaitable<bool> Presence::rotateMachineKeypair() {
    auto hold = daemon_.weakContext().lock();
    if (!state_.machineId() || !ownerUserId_) {
        daemon_.log("rotateMachineKeypair: no machine/user id");
        co_return false;
    }
    auto machineId = *state_.machineId();

    std::shared_ptr<MachineKeyStore> rotated;
    try {
        // Both stored keys go first; the running store keeps signing until
        // the new one replaces it.
        rotated = MachineKeyStore::rotate(*services_.keychain, runtime_.actorContext().get_executor());
    } catch (const std::exception& error) {
        daemon_.log(std::string("rotateMachineKeypair: FAILED — ") + error.what());
        co_return false;
    }
    machineKeyStore_ = rotated;
    daemon_.log("rotateMachineKeypair: keypair rotated (backend=" + rotated->backend() + ")");

    co_await ensureMachinePublicKey(machineId);

    auto session = co_await services_.backend->currentSession();
    if (!session) {
        daemon_.log("rotateMachineKeypair: no session, cannot reconnect relay");
        co_return false;
    }
    auto identity = machineIdentity(session->userId);
    co_await services_.relay->connect(session->accessToken, std::move(identity));
    daemon_.log("rotateMachineKeypair: relay reconnected with new identity");
    co_return true;
}

std::optional<MachineAuthIdentity> Presence::machineIdentity(const Uuid& userId) const {
    if (!machineKeyStore_ || !state_.machineId()) return std::nullopt;
    MachineAuthIdentity identity;
    identity.machineId = uuidLower(*state_.machineId());
    identity.userId = uuidLower(userId);
    identity.publicKeyDER = machineKeyStore_->publicKeyDER();
    // Weakly: a rotated-away store must not live on in an old identity.
    std::weak_ptr<MachineKeyStore> weakStore = machineKeyStore_;
    identity.signer = [weakStore](Bytes message) { return signWith(weakStore, std::move(message)); };
    return identity;
}

}  // namespace bexil
