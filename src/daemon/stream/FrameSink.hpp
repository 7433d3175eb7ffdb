#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/stream/H264Encoder.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil {
class E2ECrypto;
}

namespace bexil::stream {

// Where the frames of one stream go.
struct FrameRoute {
    // The requester is the relay client: frames go through the relay and
    // are sealed once its session is established.
    bool isRelay = false;
    // The relay's end-to-end session; its key may change between frames.
    std::shared_ptr<const E2ECrypto> relaySession{};
    // Hands one binary message to the relay's open socket (on the relay
    // client's executor) and calls `done` once the send has finished, with or
    // without an error; with no open socket it drops the message and calls
    // `done` at once.
    std::function<void(Bytes message, std::function<void()> done)> relaySend{};
    // One binary message to every authenticated LAN connection, without
    // waiting for delivery; empty while there is no LAN server.
    std::function<void(Bytes message)> lanBroadcast{};
};

// The output of one encoder: tags each payload, seals it for the relay where
// due and sends it with at most one frame in flight. A frame that arrives
// while the previous one is still being sent is dropped and reported, so the
// encoder lowers its rate instead of the link building latency.
class FrameSink : public std::enable_shared_from_this<FrameSink> {
public:
    FrameSink(boost::asio::any_io_executor mainExecutor, FrameRoute route, std::weak_ptr<BitrateFeedback> encoder);

    // Makes a sink for `encoder` and installs it as the encoder's output,
    // replacing any earlier one.
    static std::shared_ptr<FrameSink> attach(const std::shared_ptr<H264Encoder>& encoder,
                                             boost::asio::any_io_executor mainExecutor, FrameRoute route);

    // Called on the encoder's thread with the plain body of one frame.
    void sendEncodedFrame(Bytes body);

private:
    // Its own lock, held only to test and set or clear; a late send of an
    // earlier sink clears only the flag of that sink.
    struct InFlight {
        std::mutex mutex;
        bool sending = false;
        void clear() {
            std::lock_guard lock(mutex);
            sending = false;
        }
    };

    boost::asio::any_io_executor mainExecutor_;
    FrameRoute route_;
    std::weak_ptr<BitrateFeedback> encoder_;
    std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
};

}  // namespace bexil::stream
