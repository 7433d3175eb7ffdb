#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "daemon/core/DaemonManager.hpp"
#include "shared/crypto/E2ECrypto.hpp"
#include "support/DaemonDoubles.hpp"
#include "support/ManualClock.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {

// A daemon on virtual time whose main actor and actor pool the test thread
// runs itself, with a recording double in every service slot.
class DaemonHarness {
public:
    explicit DaemonHarness(std::function<void(DaemonServices&)> adjust = {});
    // For services that are built on the harness's own runtime or clock.
    explicit DaemonHarness(std::function<void(DaemonServices&, DaemonHarness&)> adjust);
    ~DaemonHarness();

    // Runs every ready handler of both contexts until none is left.
    void pump();

    // Runs the coroutine on the main actor to its end (blocking-pool work
    // included) and returns its result; rethrows its exception.
    template <class T>
    T run(boost::asio::awaitable<T> work);
    void run(boost::asio::awaitable<void> work);

    // The transport entry, as the LAN server or the relay uses it.
    void deliver(WSPacket packet, const std::string& clientId);

    // The phone's end of the relay session: sends "e2e:key_exchange" through
    // the relay, derives the key from the answer and proves itself with a
    // pairing the daemon is told it showed, beside a token of the owner (who
    // is made up when there is none). Clears the relay log.
    std::unique_ptr<E2ECrypto> establishRelaySession();
    // The same with this token, which the daemon's backend must take as
    // the owner's.
    std::unique_ptr<E2ECrypto> establishRelaySession(const std::string& ownerToken);
    // The relay phone's sealed proof of its session: a MAC over both keys by
    // `secret` (a pairing's token or code, or the phone's own secret, then
    // with its `phoneId`), beside the owner's token.
    static WSPacket relayProof(const E2ECrypto& phone, std::string_view daemonKey, ByteView secret,
                               std::string ownerToken, std::optional<std::string> phoneId = std::nullopt);
    // An "e2e:encrypted" envelope around the packet.
    static WSPacket seal(const E2ECrypto& session, const WSPacket& packet);
    // The packet inside an envelope; throws when it does not open.
    static WSPacket open(const E2ECrypto& session, const WSPacket& envelope);
    // Relay packets, envelopes opened with the phone's session.
    std::vector<WSPacket> openedRelayPackets(const E2ECrypto& session) const;

    // Pumps until `done` holds; throws after `limit` of real time.
    void runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = scaled(std::chrono::seconds(10)));

    // Relay packets sent since the last clear.
    std::vector<WSPacket> relayPackets() const { return doubles.relay->packets(); }

    ManualClock clock;
    Runtime runtime{clock};
    RecordingServices doubles;
    std::shared_ptr<DaemonManager> daemon;
};

template <class T>
T DaemonHarness::run(boost::asio::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(runtime.mainExecutor(), std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
        done = true;
    });
    runUntil([&] { return done; });
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace bexil::testing
