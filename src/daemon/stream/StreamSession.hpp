#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/stream/StreamBook.hpp"
#include "daemon/stream/FrameSink.hpp"
#include "daemon/stream/H264Encoder.hpp"
#include "daemon/stream/RemoteInputController.hpp"
#include "daemon/stream/ScreenCaptureService.hpp"
#include "platform/Clock.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/LogCallback.hpp"
#include "shared/util/KeyedTurns.hpp"

namespace bexil::stream {

// Scale, rate and bit rate of a stream.
struct StreamPreset {
    double scale = 1.0;
    int fps = 30;
    std::int64_t bitrate = 6'000'000;
    bool operator==(const StreamPreset&) const = default;
};

inline constexpr StreamPreset kRelayPreset{0.85, 24, 3'000'000};
inline constexpr StreamPreset kLanPreset{1.0, 30, 6'000'000};

// The one screen stream: "stream:start" picks the window of the project's
// stack (or the whole display), sizes and installs the encoder with its
// frame sink, starts the capture and aims remote input at it; stops come
// from the phone, the relay, the last LAN client or the watchdog. Main
// actor. Starts run one at a time, so two requests never interleave their
// window search and capture.
class StreamSession {
public:
    struct Dependencies {
        std::shared_ptr<ScreenCaptureService> capture;
        std::shared_ptr<ScreenServer> screenServer;
        std::shared_ptr<RemoteInputController> input;
        // A fresh encoder for every start.
        std::function<std::shared_ptr<H264Encoder>()> makeEncoder;
        // Where the frames of a stream for the relay (true) or the LAN go.
        std::function<FrameRoute(bool isRelay)> frameRoute;
        std::function<boost::asio::awaitable<void>(std::string url)> openBrowserToUrl;
        std::function<boost::asio::awaitable<void>(std::string stack)> openAppForStack;
        // A reply to the client with that id.
        std::function<void(WSPacket packet, std::string clientId)> send;
        LogCallback log;
        std::shared_ptr<Clock> clock;
        boost::asio::any_io_executor mainExecutor;
        // Where the stream's state lives, the family's book; none keeps it
        // in the session itself.
        StreamBook* book = nullptr;
        // When a phone last spoke to the daemon, for the watchdog; none: only
        // what the session itself is told counts.
        std::function<std::optional<Clock::TimePoint>()> lastClientActivity;
    };

    static constexpr auto kWatchdogInterval = std::chrono::seconds(10);
    static constexpr auto kInactivityLimit = std::chrono::seconds(120);

    explicit StreamSession(Dependencies dependencies);
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    boost::asio::awaitable<void> handleStreamStart(std::string clientId, WSPacket packet);
    // After a simulator rotation: the window of the last stack again, with
    // the preset of the last active client.
    boost::asio::awaitable<void> restartScreenCapture(std::string lastActiveClientId);
    // Nothing when no stream exists.
    boost::asio::awaitable<void> stopStreaming();

    // (Re)starts the 10 s check that stops a stream no phone has spoken to
    // for 120 s.
    void startClientActivityWatchdog();
    // A packet from a phone (or the LAN server's activity signal).
    void noteClientActivity();

    const std::shared_ptr<H264Encoder>& h264Encoder() const noexcept { return book_.h264Encoder; }
    const std::shared_ptr<FrameSink>& frameSink() const noexcept { return frameSink_; }
    const std::optional<std::string>& lastStreamStack() const noexcept { return book_.lastStreamStack; }
    // The later of the daemon's reading and the stream's own.
    std::optional<Clock::TimePoint> lastClientActivity() const;
    bool watchdogRunning() const noexcept { return book_.clientActivityTimer != nullptr; }

    // The LAN preset needs a phone on a local network ("ip" present, not
    // empty, not a 100.x carrier address) asking over the LAN.
    static StreamPreset presetFor(const WSPacket& packet, bool isRelay);

private:
    boost::asio::awaitable<void> startWindowStream(std::string clientId, WSPacket packet, std::string stack,
                                                   std::optional<std::string> streamUrl, bool isRelay,
                                                   StreamPreset preset);
    boost::asio::awaitable<void> startDisplayStream(std::string clientId, WSPacket packet, bool isRelay,
                                                    StreamPreset preset);
    void installEncoder(int width, int height, StreamPreset preset, bool isRelay);
    void replyFailure(const std::string& clientId, const WSPacket& packet, const std::string& description);
    boost::asio::awaitable<void> sleep(Clock::Duration delay);
    void watchdogTick();

    Dependencies deps_;
    StreamBook ownBook_;
    StreamBook& book_;
    std::shared_ptr<FrameSink> frameSink_;

    KeyedTurns starts_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bexil::stream
