#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/core/DaemonContext.hpp"
#include "daemon/core/families/Family.hpp"
#include "daemon/stream/KeyModifiers.hpp"
#include "daemon/stream/StreamBook.hpp"
#include "daemon/stream/DesktopApps.hpp"
#include "daemon/stream/RemoteInputController.hpp"
#include "daemon/stream/RemoteInputHandler.hpp"
#include "daemon/stream/ScreenCaptureService.hpp"
#include "daemon/stream/ScreenshotMaker.hpp"
#include "daemon/stream/StreamSession.hpp"
#include "platform/BrowserControl.hpp"
#include "platform/DesktopOpener.hpp"
#include "platform/InputEventPoster.hpp"
#include "platform/JpegEncoder.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/ScreenServer.hpp"
#include "platform/SystemLog.hpp"
#include "platform/VideoCompressor.hpp"

namespace bexil::stream {

// The desktop the stream family works on.
struct StreamPlatform {
    std::shared_ptr<ScreenServer> screenServer;
    std::shared_ptr<JpegEncoder> jpeg;
    std::shared_ptr<VideoCompressor> compressor;
    std::shared_ptr<InputEventPoster> input;
    std::shared_ptr<DesktopOpener> opener;
    std::shared_ptr<ProcessLauncher> launcher;
    std::shared_ptr<BrowserControl> browser;
    // The capture service's channel of the system log.
    std::shared_ptr<SystemLog> captureLog;
    // Stands in for the input sequences' pauses (tests shorten them).
    RemoteInputController::Pause inputPause{};
};

// Screen streaming, screenshots, remote input and browser control over the
// daemon's connections; it keeps the stream's state in its own book. Main
// actor.
class StreamFamily final : public Family {
public:
    // The mobile viewport's window, in points, and where it opens.
    static constexpr int kMobileWindowWidth = 430;
    static constexpr int kMobileWindowHeight = 932;
    static constexpr int kMobileWindowPosition = 50;
    static constexpr const char* kBrowserApplication = "Google Chrome";

    StreamFamily(DaemonContext& context, StreamPlatform platform);
    ~StreamFamily() override;

    PacketRoutes routes() override;
    // Daemon start: a simulator rotation restarts the screen capture.
    Awaitable onStart() override;
    // Nobody is left to watch: the stream stops.
    Awaitable onLastPhoneGone() override;

    // Stops capture and encoding of the current stream (nothing when none
    // runs) and logs "Stream stopped".
    Awaitable stopStreaming();
    // Finds the window of the last stream's stack again and restarts encoder
    // and capture.
    Awaitable restartScreenCapture();

    const StreamBook& book() const noexcept { return book_; }

    const std::shared_ptr<ScreenCaptureService>& screenCapture() const noexcept { return capture_; }
    const std::shared_ptr<RemoteInputController>& remoteInput() const noexcept { return input_; }
    StreamSession& session() noexcept { return *session_; }

private:
    Awaitable handleStreamStart(std::string clientId, WSPacket packet);
    // Stops the stream and answers with the request's id.
    Awaitable handleStreamStop(std::string clientId, WSPacket packet);
    Awaitable handleRelayNoClients(WSPacket packet);
    Awaitable handleScreenshotRequest(std::string clientId, WSPacket packet);
    Awaitable handleBrowserOpenUrl(std::string clientId, WSPacket packet);
    Awaitable handleBrowserMobileViewport(std::string clientId, WSPacket packet);
    Awaitable handleBrowserDesktopViewport(std::string clientId, WSPacket packet);
    Awaitable handleBrowserTabList(std::string clientId, WSPacket packet);
    Awaitable handleBrowserTabSwitch(WSPacket packet);
    Awaitable handleBrowserTabClose(WSPacket packet);
    // Sends the key with the modifiers to the browser.
    Awaitable sendBrowserShortcut(std::string key, KeyModifiers modifiers);
    FrameRoute frameRoute(bool isRelay);
    // Runs a browser request on the blocking pool; a failure is logged and
    // reads as false.
    template <class Request>
    boost::asio::awaitable<std::optional<std::string>> askBrowser(Request request);
    boost::asio::awaitable<void> captureBrowserWindow(bool preferNarrowest, const char* logPrefix, bool logOutcome);
    boost::asio::awaitable<void> sleep(Clock::Duration delay);

    DaemonContext& context_;
    StreamBook book_;
    StreamPlatform platform_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<ScreenCaptureService> capture_;
    std::shared_ptr<RemoteInputController> input_;
    std::unique_ptr<RemoteInputHandler> remoteHandler_;
    std::unique_ptr<DesktopApps> desktopApps_;
    std::unique_ptr<ScreenshotMaker> screenshots_;
    std::unique_ptr<StreamSession> session_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bexil::stream
