#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/stream/H264Encoder.hpp"
#include "shared/util/Bytes.hpp"

namespace bexil::stream {

// Where the frames of one stream go.
struct FrameRoute {
    // The requester is the relay client: frames go through the relay, sealed.
    bool isRelay = false;
    // Seals the plain body of one frame with the relay's end-to-end session,
    // sends it behind the clear tag as one binary message on the relay's
    // open socket and calls `done` once the send has finished, true when it
    // went out. Without an established session or an open socket it calls
    // `done(false)` at once: the relay never sees a picture in clear.
    std::function<void(Bytes body, std::function<void(bool sent)> done)> relaySend{};
    // One binary message to every authenticated LAN connection, without
    // waiting for delivery; `done(false)` later when any connection skipped
    // it, `done(true)` once all have sent it. Empty while there is no LAN
    // server.
    std::function<void(Bytes message, std::function<void(bool sent)> done)> lanBroadcast{};
};

// The output of one encoder: tags each payload for the LAN, hands it to the
// relay route for sealing, and sends it with at most one frame in flight. A frame that arrives while the
// previous one is still being sent, whose relay send fails or that a LAN
// connection skips is reported as dropped, so the encoder lowers its rate
// instead of the link building latency, and asks for a keyframe: the frames
// after it refer to a picture the phone never got.
class FrameSink : public std::enable_shared_from_this<FrameSink> {
public:
    FrameSink(boost::asio::any_io_executor mainExecutor, FrameRoute route, std::weak_ptr<BitrateFeedback> encoder);

    // Makes a sink for `encoder` and installs it as the encoder's output,
    // replacing any earlier one.
    static std::shared_ptr<FrameSink> attach(const std::shared_ptr<H264Encoder>& encoder,
                                             boost::asio::any_io_executor mainExecutor, FrameRoute route);

    // Called on the encoder's thread with the plain body of one frame.
    void sendEncodedFrame(Bytes body);

    // Frames dropped because the previous one was still in flight.
    std::uint64_t inFlightDrops() const noexcept { return inFlightDrops_.load(); }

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
    std::atomic<std::uint64_t> inFlightDrops_{0};
};

}  // namespace bexil::stream
