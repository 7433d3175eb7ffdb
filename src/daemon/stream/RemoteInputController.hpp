#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/stream/RemoteInputService.hpp"
#include "platform/InputEventPoster.hpp"
#include "shared/util/LogCallback.hpp"

namespace bexil::stream {

// Turns what the phone does on the streamed picture into input on the
// desktop, aimed at the streamed window. Coordinates are fractions of that
// window (0..1 from its top left). The operations return at once; their
// event sequences run one after another on a queue thread of their own, so
// input arrives in the order it was asked for, pauses included.
class RemoteInputController final : public RemoteInputService {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    struct KeyStroke {
        std::uint16_t keyCode = 0;
        bool shift = false;
    };

    static constexpr double kSimulatorCropHeight = 52;
    static constexpr std::uint64_t kCommandFlag = 0x100000;
    static constexpr std::uint64_t kShiftFlag = 0x20000;
    static constexpr std::uint64_t kShiftCommandFlags = 0x120000;
    // Scroll amounts beyond this many pixels per event are cut to it.
    static constexpr double kMaxWheelPixels = 10000;
    // What may wait behind the sequence that runs: a few seconds of input,
    // and one keyboard packet's worth of characters. Beyond that the phone
    // sends faster than the desktop can take it, and input is dropped.
    static constexpr std::size_t kMaxWaitingSequences = 256;
    static constexpr std::size_t kMaxWaitingCharacters = 10'240;

    // `pause` stands in for the sequences' sleeps (tests skip them); `log`
    // hears of dropped input.
    RemoteInputController(std::shared_ptr<InputEventPoster> poster, boost::asio::any_io_executor mainExecutor,
                          Pause pause = {}, LogCallback log = {});
    ~RemoteInputController() override;
    RemoteInputController(const RemoteInputController&) = delete;
    RemoteInputController& operator=(const RemoteInputController&) = delete;

    void setOnRotate(std::function<void()> callback) override;

    // The stream start aims input at a new window; it is raised again at the
    // next sequence that raises.
    void setTarget(std::uint32_t windowId, std::int32_t ownerPid, bool isMobileSimulator);
    std::uint32_t windowId() const;
    std::int32_t ownerPid() const;
    bool isMobileSimulator() const;
    bool windowFocused() const;

    void tap(double x, double y);
    void doubleTap(double x, double y);
    void longPress(double x, double y);
    void beginScrollDrag(double x, double y);
    void endScrollDrag();
    void pressButton(const std::string& buttonName);
    void rotate(const std::string& directionName);
    void pressKeyCombo(std::uint16_t keyCode, std::uint64_t flags, bool hold);
    void typeText(const std::string& text);
    void scroll(double dx, double dy, double x, double y);
    void drag(double fromX, double fromY, double toX, double toY);

    // Returns once every sequence queued so far has run.
    void waitUntilIdle();
    // Forgets every sequence that waits and ends the typing in progress: the
    // stream has stopped, and its input goes nowhere.
    void clearPending();

    // The 95 characters typed through a US key, with and without Shift.
    static const std::map<std::string, KeyStroke, std::less<>>& usKeyCodeTable();
    // The screen point of the fractions (x, y) of a window with `bounds`.
    static ScreenPoint mapPoint(const ScreenRect& bounds, bool isMobileSimulator, double x, double y);
    // The vertical and horizontal wheel amounts of a scroll by (dx, dy).
    static std::pair<std::int32_t, std::int32_t> wheelAmounts(double dx, double dy);

private:
    struct Target {
        std::uint32_t windowId = 0;
        std::int32_t ownerPid = 0;
        bool isMobileSimulator = false;
        bool windowFocused = false;
        // Counts setTarget calls, so a raise finished for an old target does
        // not mark the new one as raised.
        std::uint64_t generation = 0;
    };

    struct Waiting {
        std::function<void()> sequence;
        std::size_t characters = 0;
    };

    // Drops the sequence when the queue is full.
    void enqueue(std::function<void()> sequence, std::size_t characters = 0);
    // The sequence that runs was cleared away.
    bool cleared(std::uint64_t generation) const;
    void runQueue();
    Target target() const;

    // Steps of the sequences, on the queue thread.
    std::optional<ScreenPoint> mappedPoint(double x, double y);
    void focusWindow();
    // Keys go nowhere when the streamed window has gone, rather than to
    // whatever happens to be in front.
    bool targetGone();
    // One key stroke of a table character, carrying the character.
    void postKey(std::uint16_t keyCode, bool shift, const std::string& character);
    void keyDownUp(std::uint16_t keyCode, std::uint64_t flags);
    void runKeyCombo(std::uint16_t keyCode, std::uint64_t flags, bool hold);
    void runRotate(const std::string& directionName);
    void sleep(int milliseconds);

    std::shared_ptr<InputEventPoster> poster_;
    boost::asio::any_io_executor mainExecutor_;
    Pause pause_;

    mutable std::mutex targetMutex_;
    Target target_;
    std::function<void()> onRotate_;

    // Touched only on the queue thread.
    bool simDragActive_ = false;
    ScreenPoint simDragPoint_{};

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Waiting> queue_;
    std::size_t waitingCharacters_ = 0;
    // Dropping input is logged once until the backlog has cleared.
    bool dropping_ = false;
    std::atomic<std::uint64_t> clearGeneration_{0};
    LogCallback log_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace bexil::stream
