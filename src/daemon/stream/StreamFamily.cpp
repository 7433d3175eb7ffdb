#include "daemon/stream/StreamFamily.hpp"

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/stream/BrowserTabs.hpp"
#include "daemon/stream/UserCharacters.hpp"
#include "daemon/stream/VideoFrame.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::stream {

namespace asio = boost::asio;

namespace {

std::string wholePoints(double value) { return std::to_string(static_cast<std::int64_t>(std::trunc(value))); }

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
    auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

StreamFamily::StreamFamily(DaemonContext& context, StreamPlatform platform)
    : context_(context),
      platform_(std::move(platform)),
      // The daemon's clock outlives its families.
      clock_(std::shared_ptr<Clock>(), &context.clock()) {
    if (!platform_.browser) platform_.browser = std::make_shared<UnavailableBrowserControl>();
    auto log = [&context](const std::string& line) { context.log(line); };
    capture_ = std::make_shared<ScreenCaptureService>(platform_.screenServer, platform_.jpeg, platform_.captureLog);
    input_ =
        std::make_shared<RemoteInputController>(platform_.input, context.mainExecutor(), platform_.inputPause, log);
    remoteHandler_ = std::make_unique<RemoteInputHandler>(input_, log);
    desktopApps_ = std::make_unique<DesktopApps>(
        platform_.opener, DesktopApps::launcherToolRunner(platform_.launcher, context.mainExecutor()), log);
    screenshots_ = std::make_unique<ScreenshotMaker>(capture_, platform_.screenServer, platform_.jpeg);

    StreamSession::Dependencies deps;
    deps.capture = capture_;
    deps.screenServer = platform_.screenServer;
    deps.input = input_;
    deps.makeEncoder = [compressor = platform_.compressor, clock = clock_] {
        return std::make_shared<H264Encoder>(compressor, clock);
    };
    deps.frameRoute = [this](bool isRelay) { return frameRoute(isRelay); };
    deps.openBrowserToUrl = [this](std::string url) { return desktopApps_->openBrowserToUrl(std::move(url)); };
    deps.openAppForStack = [this](std::string stack) { return desktopApps_->openAppForStack(std::move(stack)); };
    deps.send = [&context](WSPacket packet, std::string clientId) { context.send(packet, clientId); };
    deps.log = [&context](std::string line) { context.log(line); };
    deps.clock = clock_;
    deps.mainExecutor = context.mainExecutor();
    deps.book = &book_;
    deps.lastClientActivity = [&context] { return context.lastClientActivity(); };
    session_ = std::make_unique<StreamSession>(std::move(deps));
}

StreamFamily::~StreamFamily() {
    *alive_ = false;
    input_->setOnRotate(nullptr);
    session_.reset();
}

FrameRoute StreamFamily::frameRoute(bool isRelay) {
    FrameRoute route;
    route.isRelay = isRelay;
    std::weak_ptr<DaemonContext> weak = context_.weakContext();
    if (isRelay) {
        route.relaySend = [weak](Bytes body, std::function<void(bool)> done) {
            auto context = weak.lock();
            if (!context) return done(false);
            context->sendFrameToRelay(ByteView(kVideoFrameTag), std::move(body), std::move(done));
        };
    } else {
        route.lanBroadcast = [weak](Bytes message, std::function<void(bool)> done) {
            auto context = weak.lock();
            if (!context) return done(false);
            context->broadcastBinary(std::move(message), std::move(done));
        };
    }
    return route;
}

asio::awaitable<void> StreamFamily::sleep(Clock::Duration delay) {
    try {
        co_await sleepFor(context_.clock(), delay);
    } catch (const boost::system::system_error&) {
        // An interrupted wait moves on to the next step.
    }
}

template <class Request>
asio::awaitable<std::optional<std::string>> StreamFamily::askBrowser(Request request) {
    auto work = [browser = platform_.browser, request = std::move(request)]() -> std::optional<std::string> {
        try {
            request(*browser);
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    };
    auto op = runOn(context_.blockingExecutor(), std::move(work));
    auto failure = co_await std::move(op);
    if (failure) context_.log("Browser control error: " + *failure);
    co_return failure;
}

// ---- Stream, screenshot, input ----

asio::awaitable<void> StreamFamily::handleStreamStart(std::string clientId, WSPacket packet) {
    auto op = session_->handleStreamStart(std::move(clientId), std::move(packet));
    co_await std::move(op);
}

asio::awaitable<void> StreamFamily::handleScreenshotRequest(std::string clientId, WSPacket packet) {
    // Encoding a large screen takes long: off the main actor, so other
    // phones are answered meanwhile.
    auto work = [jpeg = screenshots_->encoder(), picture = screenshots_->picture(), clientId] {
        return ScreenshotMaker::answer(picture, *jpeg, clientId);
    };
    auto op = runOn(context_.blockingExecutor(), std::move(work));
    auto result = co_await std::move(op);
    context_.log(result.logLine);
    context_.send(WSPacket(WSAction::screenshotResult, std::move(result.payload), packet.id()), clientId);
}

asio::awaitable<void> StreamFamily::handleStreamStop(std::string clientId, WSPacket packet) {
    co_await stopStreaming();
    context_.send(WSPacket(WSAction::streamStop, std::nullopt, packet.id()), clientId);
}

asio::awaitable<void> StreamFamily::handleRelayNoClients(WSPacket) {
    context_.log("Relay reports no clients connected — stopping stream");
    co_await stopStreaming();
}

asio::awaitable<void> StreamFamily::onLastPhoneGone() {
    if (!book_.h264Encoder) co_return;
    context_.log("Last LAN client disconnected (no relay) — stopping stream");
    co_await stopStreaming();
}

asio::awaitable<void> StreamFamily::stopStreaming() {
    auto op = session_->stopStreaming();
    co_await std::move(op);
}

asio::awaitable<void> StreamFamily::restartScreenCapture() {
    auto op = session_->restartScreenCapture(context_.lastActiveClientId());
    co_await std::move(op);
}

asio::awaitable<void> StreamFamily::onStart() {
    std::weak_ptr<bool> alive = alive_;
    // The input queue calls this on the main actor.
    input_->setOnRotate([this, alive] {
        if (!alive.lock()) return;
        asio::co_spawn(
            context_.mainExecutor(),
            [this, alive]() -> asio::awaitable<void> {
                if (alive.lock()) co_await restartScreenCapture();
            },
            asio::detached);
    });
    co_return;
}

// ---- Browser ----

asio::awaitable<void> StreamFamily::handleBrowserOpenUrl(std::string clientId, WSPacket packet) {
    auto url = packet.value("url");
    if (!url || url->empty()) {
        context_.send(WSPacket(WSAction::error, WSPacket::Payload{{"message", "Missing url"}}, packet.id()), clientId);
        co_return;
    }
    std::string address(*url);
    auto op = desktopApps_->openBrowserToUrl(address);
    co_await std::move(op);
    context_.log("browserOpenUrl: " + address);
    context_.send(
        WSPacket(WSAction::browserOpenUrl, WSPacket::Payload{{"status", "opened"}, {"url", address}}, packet.id()),
        clientId);
}

asio::awaitable<void> StreamFamily::sendBrowserShortcut(std::string key, KeyModifiers modifiers) {
    if (!(modifiers & kModifierCommand)) co_return;
    std::optional<BrowserControl::Navigation> navigation;
    if (key == "[") navigation = BrowserControl::Navigation::back;
    if (key == "]") navigation = BrowserControl::Navigation::forward;
    if (key == "r") navigation = BrowserControl::Navigation::reload;
    if (!navigation) co_return;
    // A shortcut nobody receives is not reported either.
    auto work = [browser = platform_.browser, to = *navigation] {
        try {
            browser->navigate(to);
        } catch (const std::exception&) {
            // A shortcut nobody receives is not reported either.
        }
    };
    auto op = runOn(context_.blockingExecutor(), std::move(work));
    co_await std::move(op);
}

asio::awaitable<void> StreamFamily::captureBrowserWindow(bool preferNarrowest, const char* logPrefix, bool logOutcome) {
    auto find = capture_->findWindowForApp(kBrowserApplication, preferNarrowest);
    auto window = co_await std::move(find);
    if (!window) {
        if (logOutcome) {
            context_.log(std::string(logPrefix) + ": could not find " + (preferNarrowest ? "mobile" : "desktop") +
                         " window");
        }
        co_return;
    }
    try {
        auto start = capture_->startCapture(*window, 15, false, 1.0);
        co_await std::move(start);
    } catch (const std::exception&) {
        // The view stays as it was; the phone still gets its answer.
    }
    if (logOutcome) {
        context_.log(std::string(logPrefix) + ": capturing " + (preferNarrowest ? "mobile" : "desktop") + " window (" +
                     wholePoints(window->frame.width) + "x" + wholePoints(window->frame.height) + ")");
    }
}

asio::awaitable<void> StreamFamily::handleBrowserMobileViewport(std::string clientId, WSPacket packet) {
    context_.log("browserMobileViewport: opening mobile window");
    auto open = askBrowser([](BrowserControl& browser) {
        browser.openWindow(kMobileWindowWidth, kMobileWindowHeight, kMobileWindowPosition, kMobileWindowPosition);
    });
    co_await std::move(open);
    co_await sleep(std::chrono::milliseconds(1500));
    co_await captureBrowserWindow(true, "browserMobileViewport", true);
    context_.send(WSPacket(WSAction::browserMobileViewport, WSPacket::Payload{{"status", "opened"}}, packet.id()),
                  clientId);
}

asio::awaitable<void> StreamFamily::handleBrowserDesktopViewport(std::string clientId, WSPacket packet) {
    context_.log("browserDesktopViewport: restoring desktop window");
    auto close = askBrowser([](BrowserControl& browser) { browser.closeFrontWindow(); });
    co_await std::move(close);
    co_await sleep(std::chrono::milliseconds(500));
    co_await captureBrowserWindow(false, "browserDesktopViewport", true);
    context_.send(WSPacket(WSAction::browserDesktopViewport, WSPacket::Payload{{"status", "restored"}}, packet.id()),
                  clientId);
}

asio::awaitable<void> StreamFamily::handleBrowserTabList(std::string clientId, WSPacket packet) {
    auto tabs = std::make_shared<std::vector<BrowserControl::Tab>>();
    auto read = askBrowser([tabs](BrowserControl& browser) { *tabs = browser.tabs(); });
    // A browser that cannot be asked has no tabs to show: the phone hears
    // why, not an empty list.
    if (auto failure = co_await std::move(read)) {
        context_.send(
            WSPacket(WSAction::error, WSPacket::Payload{{"message", "No tabs to list: " + *failure}}, packet.id()),
            clientId);
        co_return;
    }
    std::string all = browserTabLines(*tabs);
    std::string_view result = trimmed(all);
    context_.log("browserTabList: result length " + std::to_string(userCharacters(result).size()));
    std::string lines;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        auto end = result.find('\n', start);
        if (auto line = parseBrowserTabLine(result.substr(start, end == std::string_view::npos ? end : end - start))) {
            if (count++ > 0) lines += '\n';
            lines += *line;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    context_.log("browserTabList: " + std::to_string(count) + " tabs");
    context_.send(WSPacket(WSAction::browserTabListResult, WSPacket::Payload{{"tabs", lines}}, packet.id()), clientId);
}

asio::awaitable<void> StreamFamily::handleBrowserTabSwitch(WSPacket packet) {
    auto text = packet.value("index");
    if (!text) co_return;
    auto index = parseTabIndex(*text);
    if (!index) co_return;
    auto activate = askBrowser([to = *index](BrowserControl& browser) { browser.activateTab(to); });
    co_await std::move(activate);
    co_await sleep(std::chrono::milliseconds(300));
    co_await captureBrowserWindow(false, "browserTabSwitch", false);
}

asio::awaitable<void> StreamFamily::handleBrowserTabClose(WSPacket packet) {
    auto text = packet.value("index");
    if (!text) co_return;
    auto index = parseTabIndex(*text);
    if (!index) co_return;
    auto close = askBrowser([at = *index](BrowserControl& browser) { browser.closeTab(at); });
    co_await std::move(close);
}

PacketRoutes StreamFamily::routes() {
    using enum WSAction;
    auto shortcut = [this](std::string key) {
        return [this, key](std::string, WSPacket) { return sendBrowserShortcut(key, kModifierCommand); };
    };
    auto remoteInput = [this](const std::string&, const WSPacket& packet) {
        remoteHandler_->handleRemoteInput(packet);
    };
    PacketRoutes routes{
        PacketRoute::awaits(streamStart, handledBy(this, &StreamFamily::handleStreamStart)),
        PacketRoute::awaits(streamStop, handledBy(this, &StreamFamily::handleStreamStop)),
        PacketRoute::awaits(relayNoClients, handledBy(this, &StreamFamily::handleRelayNoClients)),
        PacketRoute::awaits(screenshotRequest, handledBy(this, &StreamFamily::handleScreenshotRequest)),
        PacketRoute::awaits(browserOpenUrl, handledBy(this, &StreamFamily::handleBrowserOpenUrl)),
        PacketRoute::awaits(browserMobileViewport, handledBy(this, &StreamFamily::handleBrowserMobileViewport)),
        PacketRoute::awaits(browserDesktopViewport, handledBy(this, &StreamFamily::handleBrowserDesktopViewport)),
        PacketRoute::awaits(browserTabList, handledBy(this, &StreamFamily::handleBrowserTabList)),
        PacketRoute::awaits(browserTabSwitch, handledBy(this, &StreamFamily::handleBrowserTabSwitch)),
        PacketRoute::awaits(browserTabClose, handledBy(this, &StreamFamily::handleBrowserTabClose)),
        PacketRoute::awaits(browserBack, shortcut("[")),
        PacketRoute::awaits(browserForward, shortcut("]")),
        PacketRoute::awaits(browserRefresh, shortcut("r")),
    };
    // The remote-control gestures run to completion without suspending.
    for (auto action : {remoteTap, remoteDoubleTap, remoteLongPress, remoteScroll, remoteDrag, remoteScrollStart,
                        remoteScrollEnd, remotePinch, remotePinchStart, remotePinchEnd, remoteKeyboard, remoteButton})
        routes.push_back(PacketRoute::now(action, remoteInput));
    return routes;
}

}  // namespace bexil::stream
