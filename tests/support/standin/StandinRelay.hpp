#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "support/Eventually.hpp"

namespace bexil {
class Clock;
}

namespace bexil::testing {

class StandinBackend;

// A loopback WebSocket relay on "ws://127.0.0.1:<port>/ws" that logs Macs and
// phones in against the stand-in backend and forwards between them.
//
// Login: the first text message of a socket. A Mac sends {"action": "auth",
// "token", "role": "machine", "machine_id", "timestamp", "signature",
// "machinePublicKey"}; it is accepted when the token is known, the machine row
// belongs to the token's user, "machinePublicKey" is the key published for the
// machine, the signature over machine_id:timestamp:user id verifies against it
// and the timestamp is within the tolerance of now. A phone sends {"action":
// "auth", "token", "role": "client"} and may add "machine_id" to pick one of
// the user's machines. A refused login is answered by closing the socket
// (close code 1008).
//
// What the relay sends of its own, each as a WSPacket text message with a new id:
// - to an accepted Mac: "pong" (no payload) as the acknowledgement, then
//   "relay:no_clients" (no payload) when no phone is with it;
// - to a Mac whose last phone leaves: "relay:no_clients";
// - to a phone whose Mac comes up (or is up when the phone logs in):
//   "relay:machine_online" {"machine_id": lower-case id};
// - to a phone whose Mac goes: "relay:machine_offline" {"machine_id": …}.
// Text from a phone goes unchanged to its Mac; text and binary from a Mac go
// unchanged to each of its phones; binary from phones is dropped.
//
// A phone without "machine_id" is with the user's earliest connected Mac.
class StandinRelay {
public:
    struct Options {
        Clock* clock = nullptr;  // wall time for the timestamp check; the system clock when absent
        std::chrono::milliseconds timestampTolerance = std::chrono::minutes(5);
    };

    static constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

    explicit StandinRelay(StandinBackend& backend);
    StandinRelay(StandinBackend& backend, Options options);
    ~StandinRelay();
    StandinRelay(const StandinRelay&) = delete;
    StandinRelay& operator=(const StandinRelay&) = delete;

    // Runs its own io thread; returns once listening on 127.0.0.1. Throws
    // when the port cannot be bound.
    void start(std::uint16_t port = 0);
    // Drops every connection without a close handshake and stops listening.
    void stop();
    bool isRunning() const;
    std::uint16_t port() const;
    std::string url() const;  // "ws://127.0.0.1:<port>/ws"

    // The relay going away as a crashed server does, and coming back on the
    // same port. Records and switches stay.
    void goDown();
    void comeBack();

    enum class Role { machine, client, unknown };
    struct Login {
        Role role = Role::unknown;
        boost::json::object frame;  // as received; empty when it was not JSON
        bool accepted = false;
        std::string reason;     // why it was refused
        std::string userId;     // lower-case, when the token was known
        std::string machineId;  // lower-case, when given
    };
    std::vector<Login> logins() const;
    std::size_t acceptedMachineLogins() const;
    std::size_t refusedMachineLogins() const;
    std::size_t acceptedClientLogins() const;
    std::size_t refusedClientLogins() const;
    std::optional<Login> lastMachineLogin() const;
    std::optional<boost::json::object> lastMachineAuthFrame() const;

    // What the relay carried between Macs and their phones, in order, as it
    // passed: the forwarded messages only, not logins or the relay's own.
    struct Passage {
        Role from = Role::unknown;
        bool binary = false;
        std::string data;
    };
    std::vector<Passage> passages() const;

    // Lower-case ids of the Macs logged in now, in login order.
    std::vector<std::string> onlineMachines() const;
    // Phones logged in now for the user (any case).
    std::size_t connectedClients(std::string_view userId) const;

    // Waits until `condition` holds, rechecked whenever the relay's records
    // change; false at the deadline.
    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5))) const;
    bool waitForAcceptedMachineLogins(std::size_t count,
                                      std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5))) const;
    bool waitForRefusedMachineLogins(std::size_t count,
                                     std::chrono::milliseconds timeout = scaled(std::chrono::seconds(5))) const;

    // Fault switches.
    // Off: every logged-in socket stops reading, so WebSocket pings go
    // unanswered and nothing it sends is forwarded; on again resumes them.
    void setAnswerPings(bool on);
    // On: every Mac login is refused, however good its frame.
    void setRefuseMachines(bool on);
    // On: a Mac's socket is closed right after its auth frame, unchecked.
    void setCloseAfterAuth(bool on);
    // Sends each logged-in Mac one text message of `bytes` bytes (default:
    // one byte over the limit). Returns how many Macs it went to.
    std::size_t sendOversizeToMachines(std::size_t bytes = kMaxMessageBytes + 1);
    // The same to each phone.
    std::size_t sendOversizeToPhones(std::size_t bytes = kMaxMessageBytes + 1);
    // A relay that speaks for the Mac: sends each phone this text message
    // of its own, in order with what it forwards.
    std::size_t sendTextToPhones(std::string text);
    // A relay that speaks for the phone: sends each Mac this text message
    // of its own. Returns how many Macs it went to.
    std::size_t sendTextToMachines(std::string text);
    // A relay that answers in the Mac's place: a phone's text message that
    // `standIn` answers (given the message, it returns the answer) goes no
    // further, and the answer goes back to that phone. Empty: all is forwarded.
    using StandIn = std::function<std::optional<std::string>(const std::string& fromPhone)>;
    void setStandIn(StandIn standIn);

private:
    struct Server;
    friend struct Server;

    template <class Count>
    std::size_t onServer(Count count);
    void record(Login login);
    void notifyChanged() const;

    StandinBackend& backend_;
    Options options_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::uint64_t version_ = 0;  // raised on every change, for waitFor
    std::vector<Login> logins_;
    std::vector<Passage> passages_;
    std::vector<std::string> online_;
    std::vector<std::string> clientUsers_;  // one entry per phone logged in now
    bool answerPings_ = true;
    bool refuseMachines_ = false;
    bool closeAfterAuth_ = false;
    StandIn standIn_;

    std::shared_ptr<Server> server_;
    std::thread thread_;
};

}  // namespace bexil::testing
