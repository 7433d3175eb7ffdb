#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/JpegEncoder.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/ScreenServer.hpp"
#include "platform/SystemLog.hpp"
#include "shared/util/Bytes.hpp"
#include "shared/util/ChangePublisher.hpp"

namespace bexil::stream {

// A display capture that cannot start: code 1 "Cannot access screen
// content", code 2 "No display found".
class ScreenCaptureError : public std::runtime_error {
public:
    ScreenCaptureError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Decides whether the screen may be recorded, keeps the list of capturable
// windows, picks the window of a project's stack and captures it (or the
// first display). Main actor, except the frame path, which runs on the
// capture thread.
class ScreenCaptureService : public std::enable_shared_from_this<ScreenCaptureService> {
public:
    using PixelBufferHandler = std::function<void(PixelBufferRef)>;

    // The code of a query the user declined; from then on nothing is asked.
    static constexpr long kUserDeclinedCode = -3801;
    static constexpr double kSimulatorCropHeight = 52;

    ScreenCaptureService(std::shared_ptr<ScreenServer> server, std::shared_ptr<JpegEncoder> jpeg,
                         std::shared_ptr<SystemLog> log);
    ~ScreenCaptureService();

    // Observers hear of changes of isCapturing, availableWindows and
    // selectedWindow just before they take effect.
    [[nodiscard]] ChangePublisher::Subscription subscribe(ChangePublisher::Observer observer) {
        return changes_.subscribe(std::move(observer));
    }
    bool isCapturing() const noexcept { return isCapturing_; }
    const std::vector<ScreenWindow>& availableWindows() const noexcept { return availableWindows_; }
    const std::optional<ScreenWindow>& selectedWindow() const noexcept { return selectedWindow_; }
    bool hasPermission() const noexcept { return hasPermission_; }
    bool permissionDeclined() const noexcept { return permissionDeclined_; }
    const std::optional<ShareableContent>& cachedContent() const noexcept { return cachedContent_; }

    // Called with every captured frame, on the capture thread.
    void setOnPixelBuffer(PixelBufferHandler handler);
    PixelBufferRef lastPixelBuffer() const;

    boost::asio::awaitable<void> checkPermission();
    boost::asio::awaitable<void> refreshWindows();
    void filterWindows();
    boost::asio::awaitable<std::optional<ScreenWindow>> findWindowForStack(std::string stack);
    boost::asio::awaitable<std::optional<ScreenWindow>> findWindowForApp(std::string applicationName,
                                                                         bool preferNarrowest);

    // Throw what the stream's start throws.
    boost::asio::awaitable<void> startCapture(ScreenWindow window, int fps, bool isSimulator, double scale);
    boost::asio::awaitable<void> startDisplayCapture(int fps, double scale);

    // JPEG of the latest frame; none before the first frame and after a stop.
    std::optional<Bytes> screenshotJPEG(double quality);
    boost::asio::awaitable<void> stopCapture();

    // The stream settings of a window capture.
    static CaptureConfiguration windowConfiguration(const ScreenWindow& window, int fps, bool isSimulator,
                                                    double scale);
    // The application names searched for a stack, in order.
    static const std::vector<std::string>& applicationNamesForStack(const std::string& stack);

private:
    void queryContent(bool forPermissionCheck);
    void setCapturing(bool value);
    void setSelectedWindow(std::optional<ScreenWindow> window);
    void stopRunningStream();
    void startStream(const CaptureConfiguration& configuration);
    void receiveFrame(PixelBufferRef frame);

    std::shared_ptr<ScreenServer> server_;
    std::shared_ptr<JpegEncoder> jpeg_;
    std::shared_ptr<SystemLog> log_;
    ChangePublisher changes_;

    bool isCapturing_ = false;
    std::vector<ScreenWindow> availableWindows_;
    std::optional<ScreenWindow> selectedWindow_;
    std::unique_ptr<CaptureStream> stream_;
    std::optional<ShareableContent> cachedContent_;
    bool hasPermission_ = false;
    bool permissionDeclined_ = false;

    // The frame path and the main actor meet here.
    mutable std::mutex frameMutex_;
    std::shared_ptr<const PixelBufferHandler> onPixelBuffer_;
    PixelBufferRef lastPixelBuffer_;
};

}  // namespace bexil::stream
