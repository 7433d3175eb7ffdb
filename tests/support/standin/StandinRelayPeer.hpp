#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/object.hpp>

#include "shared/protocol/WSAction.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "support/Eventually.hpp"

namespace bexil::testing {

// A plain WebSocket client for tests, on its own io thread: a phone (or a
// hand-made Mac) talking to the stand-in relay. Everything it receives is
// queued and read with a deadline.
class StandinRelayPeer {
public:
    using Timeout = std::chrono::milliseconds;
    static Timeout defaultTimeout() { return scaled(std::chrono::seconds(5)); }

    struct Message {
        bool binary = false;
        std::string data;
    };

    StandinRelayPeer();
    ~StandinRelayPeer();
    StandinRelayPeer(const StandinRelayPeer&) = delete;
    StandinRelayPeer& operator=(const StandinRelayPeer&) = delete;

    // Opens "ws://host:port/path"; false when the handshake fails.
    bool connect(std::string_view url, Timeout timeout = defaultTimeout());

    // A phone: connects and sends {"action": "auth", "token", "role": "client"}
    // (plus "machine_id" when given). Throws when the socket does not open.
    static std::unique_ptr<StandinRelayPeer> phone(std::string_view url, std::string_view token,
                                                   std::optional<std::string> machineId = std::nullopt);
    // A Mac: connects and sends the given auth frame.
    static std::unique_ptr<StandinRelayPeer> machine(std::string_view url, const boost::json::object& authFrame);

    void sendText(std::string text);
    void sendBinary(std::string bytes);
    void send(const WSPacket& packet) { sendText(packet.encode()); }
    void sendJson(const boost::json::object& object);
    // A WebSocket ping; answers are counted by pongs().
    void ping();
    std::size_t pongs() const;
    bool waitForPongs(std::size_t count, Timeout timeout = defaultTimeout());

    // The next message received, or nothing at the deadline or once closed.
    std::optional<Message> next(Timeout timeout = defaultTimeout());
    // The next message as a packet; nothing when it is binary or not a packet.
    std::optional<WSPacket> nextPacket(Timeout timeout = defaultTimeout());
    // Skips other messages until a packet with the action arrives.
    std::optional<WSPacket> waitForPacket(WSAction action, Timeout timeout = defaultTimeout());
    // True when nothing arrives within `quiet`.
    bool staysQuiet(Timeout quiet = scaled(std::chrono::milliseconds(200)));

    // True once the socket has closed (by either side) within the deadline.
    bool waitClosed(Timeout timeout = defaultTimeout());
    bool isOpen() const;
    // The close code the other side sent, when it sent one.
    std::optional<int> closeCode() const;
    // A close handshake with 1000 (normal), then the socket ends.
    void close();

private:
    struct Link;
    std::shared_ptr<Link> link_;
    std::thread thread_;
};

}  // namespace bexil::testing
