#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/core/EnvelopeOpener.hpp"
#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil {

class E2ECrypto;

// The LAN phones' end-to-end sessions, one per client id, each with its own
// key and its one replay window, however many threads open its envelopes.
// Thread-safe: a phone's connection opens what it reads on its own strand,
// the main actor opens what it is handed and the sealed texts inside
// packets, and the sign-in installs a session from its own thread.
class LanSessions {
public:
    // The packet with its envelopes opened, `sealed` when it came in one;
    // nothing and the log line that says why when one does not open.
    struct Opened {
        std::optional<WSPacket> packet;
        bool sealed = false;
        std::string refusal;
    };

    explicit LanSessions(Clock& clock) : clock_(clock) {}
    LanSessions(const LanSessions&) = delete;
    LanSessions& operator=(const LanSessions&) = delete;

    // The client's session from now on, with a replay window of its own.
    void install(const std::string& clientId, std::shared_ptr<E2ECrypto> crypto);
    // The client is gone, and its session with it.
    void forget(const std::string& clientId);
    // The client's key; null without a session.
    std::shared_ptr<const E2ECrypto> crypto(const std::string& clientId) const;

    // Every envelope around the packet, each opened with the client's
    // session; a packet in none passes as it is.
    Opened open(const WSPacket& packet, const std::string& clientId);

private:
    struct Session {
        explicit Session(std::shared_ptr<E2ECrypto> crypto);
        std::shared_ptr<E2ECrypto> crypto;
        // The window admits each nonce once, whichever thread opens it.
        std::mutex mutex;
        EnvelopeOpener opener;
    };
    std::shared_ptr<Session> find(const std::string& clientId) const;

    Clock& clock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace bexil
