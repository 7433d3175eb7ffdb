#include "daemon/stream/ScreenCaptureService.hpp"

#include <fmt/format.h>

namespace bexil::stream {

ScreenCaptureService::ScreenCaptureService(std::shared_ptr<ScreenServer> server, std::shared_ptr<JpegEncoder> jpeg,
                                           std::shared_ptr<SystemLog> log)
    : server_(std::move(server)), jpeg_(std::move(jpeg)), log_(std::move(log)) {}

ScreenCaptureService::~ScreenCaptureService() { stopRunningStream(); }

void ScreenCaptureService::setOnPixelBuffer(PixelBufferHandler handler) {
    auto shared = handler ? std::make_shared<const PixelBufferHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(frameMutex_);
    onPixelBuffer_ = std::move(shared);
}

PixelBufferRef ScreenCaptureService::lastPixelBuffer() const {
    std::lock_guard lock(frameMutex_);
    return lastPixelBuffer_;
}

void ScreenCaptureService::queryContent(bool forPermissionCheck) {
    try {
        auto content = server_->shareableContent();
        cachedContent_ = std::move(content);
        if (forPermissionCheck) {
            hasPermission_ = true;
            permissionDeclined_ = false;
        }
        filterWindows();
        if (forPermissionCheck)
            log_->write(LogLevel::info,
                        fmt::format("Permission granted, {} windows available", availableWindows_.size()));
    } catch (const ScreenContentError& error) {
        if (forPermissionCheck) {
            log_->write(LogLevel::error,
                        fmt::format("SCShareableContent failed (code {}): {}", error.code(), error.what()));
            hasPermission_ = false;
            if (error.code() == kUserDeclinedCode) {
                permissionDeclined_ = true;
                log_->write(LogLevel::error, "The display refused capture — will not retry until the program restarts");
            }
        } else {
            log_->write(LogLevel::error, fmt::format("Failed to refresh windows: {}", error.what()));
            if (error.code() == kUserDeclinedCode) {
                hasPermission_ = false;
                permissionDeclined_ = true;
            }
        }
    }
}

boost::asio::awaitable<void> ScreenCaptureService::checkPermission() {
    if (permissionDeclined_) co_return;
    if (!server_->preflightAccess()) {
        log_->write(LogLevel::error,
                    "Screen recording unavailable — the X display cannot be read (check DISPLAY and the X server)");
        hasPermission_ = false;
        co_return;
    }
    queryContent(true);
}

boost::asio::awaitable<void> ScreenCaptureService::refreshWindows() {
    if (!hasPermission_) {
        co_await checkPermission();
        co_return;
    }
    queryContent(false);
}

void ScreenCaptureService::filterWindows() {
    if (!cachedContent_) return;
    std::vector<ScreenWindow> windows;
    for (const auto& window : cachedContent_->windows) {
        if (!window.title || window.title->empty()) continue;
        if (window.frame.width > 100 && window.frame.height > 100) windows.push_back(window);
    }
    changes_.notify();
    availableWindows_ = std::move(windows);
}

const std::vector<std::string>& ScreenCaptureService::applicationNamesForStack(const std::string& stack) {
    static const std::vector<std::string> web = {"Google Chrome", "Safari",         "Firefox",
                                                 "Arc",           "Microsoft Edge", "Brave Browser"};
    static const std::vector<std::string> mobile = {"Simulator", "Xcode Previews"};
    static const std::vector<std::string> backend = {"Terminal", "iTerm2",  "Warp", "Alacritty",
                                                     "kitty",    "Ghostty", "cmux"};
    static const std::vector<std::string> other = {"Google Chrome", "Safari", "Simulator", "Terminal"};
    if (stack == "web") return web;
    if (stack == "mobile") return mobile;
    if (stack == "backend") return backend;
    return other;
}

boost::asio::awaitable<std::optional<ScreenWindow>> ScreenCaptureService::findWindowForStack(std::string stack) {
    co_await refreshWindows();
    log_->write(LogLevel::debug, fmt::format("findWindow(forStack: {}) — hasPermission: {}, windows: {}", stack,
                                             hasPermission_ ? 1 : 0, availableWindows_.size()));
    for (const auto& name : applicationNamesForStack(stack)) {
        const ScreenWindow* best = nullptr;
        for (const auto& window : availableWindows_) {
            if (!window.owningApplication || window.owningApplication->applicationName != name) continue;
            if (!best || window.frame.width * window.frame.height > best->frame.width * best->frame.height)
                best = &window;
        }
        if (best) {
            log_->write(LogLevel::info, fmt::format("Found window '{}' from {}", best->title.value_or("?"), name));
            co_return *best;
        }
    }
    log_->write(LogLevel::error, fmt::format("No matching window found for stack: {}", stack));
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<ScreenWindow>> ScreenCaptureService::findWindowForApp(std::string applicationName,
                                                                                           bool preferNarrowest) {
    co_await refreshWindows();
    const ScreenWindow* chosen = nullptr;
    for (const auto& window : availableWindows_) {
        if (!window.owningApplication || window.owningApplication->applicationName != applicationName) continue;
        if (window.frame.width <= 50) continue;
        if (!chosen ||
            (preferNarrowest ? window.frame.width < chosen->frame.width : window.frame.width > chosen->frame.width))
            chosen = &window;
    }
    if (!chosen) co_return std::nullopt;
    co_return *chosen;
}

CaptureConfiguration ScreenCaptureService::windowConfiguration(const ScreenWindow& window, int fps, bool isSimulator,
                                                               double scale) {
    double crop = isSimulator ? kSimulatorCropHeight : 0;
    CaptureConfiguration configuration;
    configuration.windowId = window.windowId;
    configuration.width = static_cast<int>(scale * window.frame.width);
    configuration.height = static_cast<int>(scale * (window.frame.height - crop));
    if (isSimulator)
        configuration.sourceRect =
            ScreenRect{0, kSimulatorCropHeight, window.frame.width, window.frame.height - kSimulatorCropHeight};
    configuration.showsCursor = !isSimulator;
    configuration.framesPerSecond = fps;
    configuration.queueDepth = 3;
    return configuration;
}

void ScreenCaptureService::stopRunningStream() {
    if (!stream_) return;
    try {
        stream_->stop();
    } catch (...) {
        // A failed stop must not keep the next stream from starting.
    }
}

void ScreenCaptureService::startStream(const CaptureConfiguration& configuration) {
    stream_ = server_->makeStream(configuration);
    std::weak_ptr<ScreenCaptureService> weak = weak_from_this();
    stream_->start([weak](PixelBufferRef frame) {
        if (auto self = weak.lock()) self->receiveFrame(std::move(frame));
    });
}

void ScreenCaptureService::receiveFrame(PixelBufferRef frame) {
    if (!frame) return;
    std::shared_ptr<const PixelBufferHandler> handler;
    {
        std::lock_guard lock(frameMutex_);
        lastPixelBuffer_ = frame;
        handler = onPixelBuffer_;
    }
    if (handler) (*handler)(std::move(frame));
}

boost::asio::awaitable<void> ScreenCaptureService::startCapture(ScreenWindow window, int fps, bool isSimulator,
                                                                double scale) {
    if (isCapturing_ && stream_) stopRunningStream();
    auto configuration = windowConfiguration(window, fps, isSimulator, scale);
    setSelectedWindow(std::move(window));
    startStream(configuration);
    setCapturing(true);
    co_return;
}

boost::asio::awaitable<void> ScreenCaptureService::startDisplayCapture(int fps, double scale) {
    if (isCapturing_ && stream_) stopRunningStream();
    if (!cachedContent_) co_await refreshWindows();
    if (!cachedContent_) throw ScreenCaptureError(1, "Cannot access screen content");
    if (cachedContent_->displays.empty()) throw ScreenCaptureError(2, "No display found");
    const auto& display = cachedContent_->displays.front();
    CaptureConfiguration configuration;
    configuration.displayId = display.displayId;
    configuration.width = static_cast<int>(scale * display.width);
    configuration.height = static_cast<int>(scale * display.height);
    configuration.showsCursor = true;
    configuration.framesPerSecond = fps;
    configuration.queueDepth = 3;
    startStream(configuration);
    setCapturing(true);
    setSelectedWindow(std::nullopt);
}

std::optional<Bytes> ScreenCaptureService::screenshotJPEG(double quality) {
    auto frame = lastPixelBuffer();
    if (!frame) return std::nullopt;
    return jpeg_->encode(*frame, quality);
}

boost::asio::awaitable<void> ScreenCaptureService::stopCapture() {
    stopRunningStream();
    stream_.reset();
    setCapturing(false);
    {
        std::lock_guard lock(frameMutex_);
        lastPixelBuffer_.reset();
    }
    setSelectedWindow(std::nullopt);
    co_return;
}

void ScreenCaptureService::setCapturing(bool value) {
    changes_.notify();
    isCapturing_ = value;
}

void ScreenCaptureService::setSelectedWindow(std::optional<ScreenWindow> window) {
    changes_.notify();
    selectedWindow_ = std::move(window);
}

}  // namespace bexil::stream
