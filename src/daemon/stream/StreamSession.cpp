#include "daemon/stream/StreamSession.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace bexil::stream {

namespace asio = boost::asio;

namespace {

std::string wholePoints(double value) { return std::to_string(static_cast<std::int64_t>(std::trunc(value))); }

int scaled(double points, double scale) { return static_cast<int>(points * scale); }

// One start at a time; the next one comes in when it is done.
const std::string kStartTurn = "start";

}  // namespace

StreamSession::StreamSession(Dependencies dependencies)
    : deps_(std::move(dependencies)), book_(deps_.book ? *deps_.book : ownBook_) {}

StreamSession::~StreamSession() {
    *alive_ = false;
    if (book_.clientActivityTimer) book_.clientActivityTimer->cancel();
    if (deps_.capture) deps_.capture->setOnPixelBuffer(nullptr);
}

StreamPreset StreamSession::presetFor(const WSPacket& packet, bool isRelay) {
    auto ip = packet.value("ip");
    if (!isRelay && ip && !ip->empty() && !ip->starts_with("100.")) return kLanPreset;
    return kRelayPreset;
}

asio::awaitable<void> StreamSession::sleep(Clock::Duration delay) {
    try {
        co_await sleepFor(*deps_.clock, delay);
    } catch (const boost::system::system_error&) {
        // An interrupted wait just moves on to the next step.
    }
}

void StreamSession::installEncoder(int width, int height, StreamPreset preset, bool isRelay) {
    auto encoder = deps_.makeEncoder();
    encoder->setup(width, height, preset.fps, preset.bitrate, isRelay);
    // The previous encoder, if any, ends its session as it goes.
    book_.h264Encoder = encoder;
    startClientActivityWatchdog();
    frameSink_ = FrameSink::attach(encoder, deps_.mainExecutor, deps_.frameRoute(isRelay));
    std::weak_ptr<H264Encoder> weak = encoder;
    deps_.capture->setOnPixelBuffer([weak](PixelBufferRef frame) {
        if (auto target = weak.lock(); target && frame) target->encode(*frame);
    });
}

void StreamSession::replyFailure(const std::string& clientId, const WSPacket& packet, const std::string& description) {
    deps_.send(WSPacket(WSAction::error, WSPacket::Payload{{"message", "Stream failed: " + description}}, packet.id()),
               clientId);
}

asio::awaitable<void> StreamSession::handleStreamStart(std::string clientId, WSPacket packet) {
    std::string stack;
    if (auto given = packet.value("stack"))
        stack = std::string(*given);
    else
        stack = book_.lastStreamStack.value_or("web");
    book_.lastStreamStack = stack;

    std::optional<std::string> streamUrl;
    if (stack == "web" || stack == "fullstack") {
        if (auto url = packet.value("streamUrl")) streamUrl = std::string(*url);
    }
    bool quality = packet.value("quality").has_value();
    auto workspaceType = packet.value("workspaceType");
    bool openClaw = workspaceType && *workspaceType == "openclaw";

    if (quality && deps_.capture->isCapturing()) {
        if (book_.h264Encoder) book_.h264Encoder->setFrameCount(0);
        deps_.log("streamStart: quality change — forced keyframe");
        co_return;
    }

    auto waiting = starts_.acquire(kStartTurn);
    co_await std::move(waiting);
    KeyedTurns::Turn turn(starts_, kStartTurn);

    bool permission = deps_.screenServer ? deps_.screenServer->preflightAccess() : deps_.capture->hasPermission();
    deps_.log(fmt::format("streamStart: stack={}, openClaw={}, streamUrl={}, permission={}, capturing={}", stack,
                          openClaw ? "true" : "false", streamUrl.value_or("nil"), permission ? "true" : "false",
                          deps_.capture->isCapturing() ? "true" : "false"));

    bool isRelay = clientId == "relay";
    StreamPreset preset = presetFor(packet, isRelay);
    if (openClaw) {
        co_await startDisplayStream(std::move(clientId), std::move(packet), isRelay, preset);
    } else {
        co_await startWindowStream(std::move(clientId), std::move(packet), std::move(stack), std::move(streamUrl),
                                   isRelay, preset);
    }
}

asio::awaitable<void> StreamSession::startDisplayStream(std::string clientId, WSPacket packet, bool isRelay,
                                                        StreamPreset preset) {
    co_await deps_.capture->checkPermission();
    double screenWidth = 1920, screenHeight = 1080;
    if (const auto& content = deps_.capture->cachedContent(); content && !content->displays.empty()) {
        screenWidth = content->displays.front().width;
        screenHeight = content->displays.front().height;
    }
    int width = scaled(screenWidth, preset.scale), height = scaled(screenHeight, preset.scale);
    installEncoder(width, height, preset, isRelay);
    deps_.log(fmt::format("streamStart: OpenClaw full-display ({}fps, {}x{}, {}kbps)", preset.fps, width, height,
                          preset.bitrate / 1000));
    try {
        co_await deps_.capture->startDisplayCapture(preset.fps, preset.scale);
    } catch (const std::exception& error) {
        deps_.log(std::string("streamStart: FAILED — ") + error.what());
        replyFailure(clientId, packet, error.what());
        co_return;
    }
    deps_.input->setTarget(0, 0, false);
    deps_.send(WSPacket(WSAction::streamStart,
                        WSPacket::Payload{{"window", "Full Desktop"},
                                          {"width", wholePoints(screenWidth)},
                                          {"height", wholePoints(screenHeight)},
                                          {"codec", "h264"},
                                          {"fullscreen", "true"}},
                        packet.id()),
               clientId);
    deps_.log("streamStart: OpenClaw full-display capture started");
}

asio::awaitable<void> StreamSession::startWindowStream(std::string clientId, WSPacket packet, std::string stack,
                                                       std::optional<std::string> streamUrl, bool isRelay,
                                                       StreamPreset preset) {
    bool hasUrl = streamUrl && !streamUrl->empty();
    if (hasUrl) {
        co_await deps_.openBrowserToUrl(*streamUrl);
        co_await sleep(std::chrono::milliseconds(1500));
    }
    auto window = co_await deps_.capture->findWindowForStack(stack);
    if (!window) {
        deps_.log("streamStart: no window found, opening app for stack " + stack);
        if (hasUrl)
            co_await deps_.openBrowserToUrl(*streamUrl);
        else
            co_await deps_.openAppForStack(stack);
        int maxAttempts = stack == "mobile" ? 4 : 1;
        for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
            co_await sleep(std::chrono::seconds(2));
            window = co_await deps_.capture->findWindowForStack(stack);
            if (window) {
                deps_.log("streamStart: window found on attempt " + std::to_string(attempt));
                break;
            }
            if (attempt < maxAttempts) {
                deps_.log(
                    fmt::format("streamStart: waiting for simulator window (attempt {}/{})...", attempt, maxAttempts));
            }
        }
        if (!window) {
            deps_.log("streamStart: still no window found after opening app");
            deps_.send(WSPacket(WSAction::error,
                                WSPacket::Payload{{"message", "No window found for stack: " + stack +
                                                                  ". Could not open app automatically."}},
                                packet.id()),
                       clientId);
            co_return;
        }
    }

    std::string appName = window->owningApplication ? window->owningApplication->applicationName : "?";
    deps_.log("streamStart: found window '" + window->title.value_or("?") + "' from " + appName);
    int width = scaled(window->frame.width, preset.scale), height = scaled(window->frame.height, preset.scale);
    installEncoder(width, height, preset, isRelay);
    deps_.log(fmt::format("streamStart: {} ({}fps, {}x{}, {}kbps)", isRelay ? "relay" : "LAN", preset.fps, width,
                          height, preset.bitrate / 1000));
    bool isSimulator = window->owningApplication && window->owningApplication->applicationName == "Simulator";
    try {
        co_await deps_.capture->startCapture(*window, preset.fps, isSimulator, preset.scale);
    } catch (const std::exception& error) {
        deps_.log(std::string("streamStart: FAILED — ") + error.what());
        replyFailure(clientId, packet, error.what());
        co_return;
    }
    deps_.input->setTarget(window->windowId, window->owningApplication ? window->owningApplication->processId : 0,
                           isSimulator);
    deps_.log("streamStart: capture started");
    deps_.send(WSPacket(WSAction::streamStart,
                        WSPacket::Payload{{"window", window->title.value_or("unknown")},
                                          {"width", wholePoints(window->frame.width)},
                                          {"height", wholePoints(window->frame.height)},
                                          {"codec", "h264"}},
                        packet.id()),
               clientId);
    deps_.log("streamStart: response sent to client");
}

asio::awaitable<void> StreamSession::restartScreenCapture(std::string lastActiveClientId) {
    if (!deps_.capture->isCapturing() || !book_.lastStreamStack) co_return;
    auto waiting = starts_.acquire(kStartTurn);
    co_await std::move(waiting);
    KeyedTurns::Turn turn(starts_, kStartTurn);
    std::string stack = *book_.lastStreamStack;
    deps_.log("restartScreenCapture: restarting for stack=" + stack);
    auto window = co_await deps_.capture->findWindowForStack(stack);
    if (!window) {
        deps_.log("restartScreenCapture: no window found");
        co_return;
    }
    bool isRelay = lastActiveClientId == "relay";
    StreamPreset preset = isRelay ? kRelayPreset : kLanPreset;
    int width = scaled(window->frame.width, preset.scale), height = scaled(window->frame.height, preset.scale);
    installEncoder(width, height, preset, isRelay);
    bool isSimulator = window->owningApplication && window->owningApplication->applicationName == "Simulator";
    try {
        co_await deps_.capture->startCapture(*window, preset.fps, isSimulator, preset.scale);
    } catch (const std::exception& error) {
        deps_.log(std::string("restartScreenCapture: FAILED — ") + error.what());
        co_return;
    }
    deps_.input->setTarget(window->windowId, window->owningApplication ? window->owningApplication->processId : 0,
                           isSimulator);
    deps_.log(fmt::format("restartScreenCapture: done ({}x{})", width, height));
}

asio::awaitable<void> StreamSession::stopStreaming() {
    if (deps_.input) deps_.input->clearPending();
    if (!book_.h264Encoder) co_return;
    co_await deps_.capture->stopCapture();
    deps_.capture->setOnPixelBuffer(nullptr);
    if (book_.h264Encoder) book_.h264Encoder->invalidate();
    book_.h264Encoder.reset();
    frameSink_.reset();
    if (book_.clientActivityTimer) book_.clientActivityTimer->cancel();
    book_.clientActivityTimer.reset();
    book_.streamActivity.reset();
    deps_.log("Stream stopped");
}

void StreamSession::noteClientActivity() { book_.streamActivity = deps_.clock->now(); }

std::optional<Clock::TimePoint> StreamSession::lastClientActivity() const {
    auto daemon = deps_.lastClientActivity ? deps_.lastClientActivity() : std::nullopt;
    if (!book_.streamActivity) return daemon;
    if (!daemon) return book_.streamActivity;
    return std::max(*daemon, *book_.streamActivity);
}

void StreamSession::startClientActivityWatchdog() {
    if (book_.clientActivityTimer) book_.clientActivityTimer->cancel();
    book_.streamActivity = deps_.clock->now();
    std::weak_ptr<bool> alive = alive_;
    book_.clientActivityTimer = scheduleRepeating(*deps_.clock, deps_.mainExecutor, kWatchdogInterval, [this, alive] {
        if (alive.lock()) watchdogTick();
    });
}

void StreamSession::watchdogTick() {
    auto lastActivity = lastClientActivity();
    if (!book_.h264Encoder || !lastActivity) return;
    if (deps_.clock->now() - *lastActivity <= kInactivityLimit) return;
    deps_.log("No client activity for 120s — stopping stream");
    std::weak_ptr<bool> alive = alive_;
    asio::co_spawn(
        deps_.mainExecutor,
        [this, alive]() -> asio::awaitable<void> {
            if (alive.lock()) co_await stopStreaming();
        },
        asio::detached);
}

}  // namespace bexil::stream
