#include "daemon/stream/RemoteInputController.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/post.hpp>

#include "daemon/stream/UserCharacters.hpp"

namespace bexil::stream {

namespace {
constexpr std::uint16_t kKeyDelete = 51;
constexpr std::uint16_t kKeyReturn = 36;
constexpr std::uint16_t kKeyTab = 48;
constexpr std::uint16_t kKeyLeftShift = 56;
constexpr std::uint16_t kKeyH = 4;
constexpr std::uint16_t kKeyL = 37;
constexpr std::uint16_t kKeyLeftArrow = 123;
constexpr std::uint16_t kKeyRightArrow = 124;
}  // namespace

RemoteInputController::RemoteInputController(std::shared_ptr<InputEventPoster> poster,
                                             boost::asio::any_io_executor mainExecutor, Pause pause, LogCallback log)
    : poster_(std::move(poster)),
      mainExecutor_(std::move(mainExecutor)),
      pause_(std::move(pause)),
      log_(std::move(log)) {
    if (!pause_) pause_ = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
    worker_ = std::thread([this] { runQueue(); });
}

RemoteInputController::~RemoteInputController() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void RemoteInputController::setOnRotate(std::function<void()> callback) {
    std::lock_guard lock(targetMutex_);
    onRotate_ = std::move(callback);
}

void RemoteInputController::setTarget(std::uint32_t windowId, std::int32_t ownerPid, bool isMobileSimulator) {
    std::lock_guard lock(targetMutex_);
    target_.windowId = windowId;
    target_.ownerPid = ownerPid;
    target_.isMobileSimulator = isMobileSimulator;
    target_.windowFocused = false;
    ++target_.generation;
}

RemoteInputController::Target RemoteInputController::target() const {
    std::lock_guard lock(targetMutex_);
    return target_;
}

std::uint32_t RemoteInputController::windowId() const { return target().windowId; }
std::int32_t RemoteInputController::ownerPid() const { return target().ownerPid; }
bool RemoteInputController::isMobileSimulator() const { return target().isMobileSimulator; }
bool RemoteInputController::windowFocused() const { return target().windowFocused; }

void RemoteInputController::enqueue(std::function<void()> sequence, std::size_t characters) {
    bool startsDropping = false;
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.size() >= kMaxWaitingSequences || waitingCharacters_ + characters > kMaxWaitingCharacters) {
            startsDropping = !dropping_;
            dropping_ = true;
        } else {
            waitingCharacters_ += characters;
            queue_.push_back({std::move(sequence), characters});
        }
    }
    if (startsDropping) {
        if (log_) log_("remoteInput: input arrives faster than it can be posted — dropping it");
        return;
    }
    queueChanged_.notify_all();
}

void RemoteInputController::clearPending() {
    {
        std::lock_guard lock(queueMutex_);
        queue_.clear();
        waitingCharacters_ = 0;
        dropping_ = false;
        ++clearGeneration_;
    }
    queueChanged_.notify_all();
}

bool RemoteInputController::cleared(std::uint64_t generation) const { return clearGeneration_.load() != generation; }

void RemoteInputController::runQueue() {
    for (;;) {
        std::function<void()> sequence;
        {
            std::unique_lock lock(queueMutex_);
            queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            sequence = std::move(queue_.front().sequence);
            waitingCharacters_ -= queue_.front().characters;
            queue_.pop_front();
            if (queue_.empty()) dropping_ = false;
            running_ = true;
        }
        sequence();
        {
            std::lock_guard lock(queueMutex_);
            running_ = false;
        }
        queueChanged_.notify_all();
    }
}

void RemoteInputController::waitUntilIdle() {
    std::unique_lock lock(queueMutex_);
    queueChanged_.wait(lock, [this] { return queue_.empty() && !running_; });
}

void RemoteInputController::sleep(int milliseconds) { pause_(std::chrono::milliseconds(milliseconds)); }

const std::map<std::string, RemoteInputController::KeyStroke, std::less<>>& RemoteInputController::usKeyCodeTable() {
    static const auto table = [] {
        struct Row {
            std::uint16_t code;
            const char* plain;
            const char* shifted;
        };
        static const Row rows[] = {
            {0, "a", "A"},  {1, "s", "S"},   {2, "d", "D"},  {3, "f", "F"},  {4, "h", "H"},      {5, "g", "G"},
            {6, "z", "Z"},  {7, "x", "X"},   {8, "c", "C"},  {9, "v", "V"},  {11, "b", "B"},     {12, "q", "Q"},
            {13, "w", "W"}, {14, "e", "E"},  {15, "r", "R"}, {16, "y", "Y"}, {17, "t", "T"},     {18, "1", "!"},
            {19, "2", "@"}, {20, "3", "#"},  {21, "4", "$"}, {22, "6", "^"}, {23, "5", "%"},     {24, "=", "+"},
            {25, "9", "("}, {26, "7", "&"},  {27, "-", "_"}, {28, "8", "*"}, {29, "0", ")"},     {30, "]", "}"},
            {31, "o", "O"}, {32, "u", "U"},  {33, "[", "{"}, {34, "i", "I"}, {35, "p", "P"},     {37, "l", "L"},
            {38, "j", "J"}, {39, "'", "\""}, {40, "k", "K"}, {41, ";", ":"}, {42, "\\", "|"},    {43, ",", "<"},
            {44, "/", "?"}, {45, "n", "N"},  {46, "m", "M"}, {47, ".", ">"}, {49, " ", nullptr}, {50, "`", "~"},
        };
        std::map<std::string, KeyStroke, std::less<>> built;
        for (const auto& row : rows) {
            built.emplace(row.plain, KeyStroke{row.code, false});
            if (row.shifted) built.emplace(row.shifted, KeyStroke{row.code, true});
        }
        return built;
    }();
    return table;
}

ScreenPoint RemoteInputController::mapPoint(const ScreenRect& bounds, bool isMobileSimulator, double x, double y) {
    double top = isMobileSimulator ? bounds.y + kSimulatorCropHeight : bounds.y;
    double height = isMobileSimulator ? bounds.height - kSimulatorCropHeight : bounds.height;
    return {bounds.x + bounds.width * x, top + height * y};
}

std::pair<std::int32_t, std::int32_t> RemoteInputController::wheelAmounts(double dx, double dy) {
    auto wheel = [](double delta) {
        double pixels = -3 * delta;
        if (!std::isfinite(pixels)) return std::int32_t{0};
        return static_cast<std::int32_t>(std::clamp(pixels, -kMaxWheelPixels, kMaxWheelPixels));
    };
    return {wheel(dy), wheel(dx)};
}

std::optional<ScreenPoint> RemoteInputController::mappedPoint(double x, double y) {
    auto current = target();
    auto bounds = poster_->windowBounds(current.windowId);
    if (!bounds) return std::nullopt;
    return mapPoint(*bounds, current.isMobileSimulator, x, y);
}

void RemoteInputController::focusWindow() {
    auto current = target();
    if (current.windowFocused) return;
    poster_->raiseWindow(current.ownerPid, current.windowId);
    sleep(100);
    std::lock_guard lock(targetMutex_);
    if (target_.generation == current.generation) target_.windowFocused = true;
}

bool RemoteInputController::targetGone() {
    auto current = target();
    return current.windowId != 0 && !poster_->windowBounds(current.windowId);
}

void RemoteInputController::tap(double x, double y) {
    enqueue([this, x, y] {
        auto point = mappedPoint(x, y);
        if (!point) return;
        focusWindow();
        poster_->postMouse(MouseEventType::moved, *point);
        sleep(10);
        poster_->postMouse(MouseEventType::leftDown, *point);
        sleep(30);
        poster_->postMouse(MouseEventType::leftUp, *point);
    });
}

void RemoteInputController::doubleTap(double x, double y) {
    enqueue([this, x, y] {
        auto point = mappedPoint(x, y);
        if (!point) return;
        focusWindow();
        poster_->postMouse(MouseEventType::moved, *point);
        sleep(10);
        for (std::int64_t click = 1; click <= 2; ++click) {
            poster_->postMouse(MouseEventType::leftDown, *point, click);
            sleep(20);
            poster_->postMouse(MouseEventType::leftUp, *point, click);
            sleep(20);
        }
    });
}

void RemoteInputController::longPress(double x, double y) {
    enqueue([this, x, y] {
        auto point = mappedPoint(x, y);
        if (!point) return;
        focusWindow();
        if (target().isMobileSimulator) {
            poster_->postMouse(MouseEventType::leftDown, *point);
            sleep(1000);
            poster_->postMouse(MouseEventType::leftUp, *point);
        } else {
            poster_->postMouse(MouseEventType::rightDown, *point);
            sleep(30);
            poster_->postMouse(MouseEventType::rightUp, *point);
        }
    });
}

void RemoteInputController::beginScrollDrag(double x, double y) {
    if (!isMobileSimulator()) return;
    enqueue([this, x, y] {
        auto point = mappedPoint(x, y);
        if (!point) return;
        focusWindow();
        poster_->postMouse(MouseEventType::moved, *point);
        sleep(5);
        poster_->postMouse(MouseEventType::leftDown, *point);
        simDragPoint_ = *point;
        simDragActive_ = true;
    });
}

void RemoteInputController::endScrollDrag() {
    if (!isMobileSimulator()) return;
    enqueue([this] {
        if (!simDragActive_) return;
        poster_->postMouse(MouseEventType::leftUp, simDragPoint_);
        simDragActive_ = false;
    });
}

void RemoteInputController::scroll(double dx, double dy, double x, double y) {
    enqueue([this, dx, dy, x, y] {
        if (target().isMobileSimulator) {
            if (!simDragActive_) return;
            simDragPoint_ = {simDragPoint_.x + dx, simDragPoint_.y + dy};
            poster_->postMouse(MouseEventType::leftDragged, simDragPoint_);
            return;
        }
        auto point = mappedPoint(x, y);
        if (!point) return;
        poster_->postMouse(MouseEventType::moved, *point);
        auto [vertical, horizontal] = wheelAmounts(dx, dy);
        poster_->postScrollWheel(vertical, horizontal);
    });
}

void RemoteInputController::drag(double fromX, double fromY, double toX, double toY) {
    enqueue([this, fromX, fromY, toX, toY] {
        auto start = mappedPoint(fromX, fromY);
        if (!start) return;
        auto end = mappedPoint(toX, toY);
        if (!end) return;
        focusWindow();
        poster_->postMouse(MouseEventType::leftDown, *start);
        for (int step = 1; step <= 10; ++step) {
            double fraction = step / 10.0;
            poster_->postMouse(MouseEventType::leftDragged,
                               {start->x + (end->x - start->x) * fraction, start->y + (end->y - start->y) * fraction});
            sleep(10);
        }
        poster_->postMouse(MouseEventType::leftUp, *end);
    });
}

void RemoteInputController::keyDownUp(std::uint16_t keyCode, std::uint64_t flags) {
    poster_->postKey(true, keyCode, flags);
    poster_->postKey(false, keyCode, flags);
}

void RemoteInputController::runKeyCombo(std::uint16_t keyCode, std::uint64_t flags, bool hold) {
    if (targetGone()) return;
    focusWindow();
    poster_->postKey(true, keyCode, flags);
    if (hold) sleep(2000);
    poster_->postKey(false, keyCode, flags);
}

void RemoteInputController::pressKeyCombo(std::uint16_t keyCode, std::uint64_t flags, bool hold) {
    enqueue([this, keyCode, flags, hold] { runKeyCombo(keyCode, flags, hold); });
}

void RemoteInputController::runRotate(const std::string& directionName) {
    if (targetGone()) return;
    focusWindow();
    keyDownUp(directionName == "Rotate Left" ? kKeyLeftArrow : kKeyRightArrow, kCommandFlag);
    sleep(500);
    std::function<void()> callback;
    {
        std::lock_guard lock(targetMutex_);
        callback = onRotate_;
    }
    if (callback) boost::asio::post(mainExecutor_, std::move(callback));
}

void RemoteInputController::rotate(const std::string& directionName) {
    enqueue([this, directionName] { runRotate(directionName); });
}

void RemoteInputController::pressButton(const std::string& buttonName) {
    if (!isMobileSimulator()) return;
    if (buttonName == "home") {
        pressKeyCombo(kKeyH, kShiftCommandFlags, false);
    } else if (buttonName == "lock") {
        pressKeyCombo(kKeyL, kCommandFlag, false);
    } else if (buttonName == "siri") {
        pressKeyCombo(kKeyL, kCommandFlag, true);
    } else if (buttonName == "rotate_left") {
        rotate("Rotate Left");
    } else if (buttonName == "rotate_right") {
        rotate("Rotate Right");
    } else if (buttonName == "app_switcher") {
        enqueue([this] {
            if (targetGone()) return;
            focusWindow();
            for (int i = 0; i < 2; ++i) {
                keyDownUp(kKeyH, kShiftCommandFlags);
                sleep(100);
            }
        });
    }
}

void RemoteInputController::postKey(std::uint16_t keyCode, bool shift, const std::string& character) {
    if (shift) poster_->postKey(true, kKeyLeftShift, kShiftFlag);
    std::uint64_t flags = shift ? kShiftFlag : 0;
    poster_->postCharacterKey(true, keyCode, flags, character);
    poster_->postCharacterKey(false, keyCode, flags, character);
    if (shift) poster_->postKey(false, kKeyLeftShift, 0);
}

void RemoteInputController::typeText(const std::string& text) {
    auto characters = userCharacters(text);
    auto count = characters.size();
    auto generation = clearGeneration_.load();
    enqueue(
        [this, text, characters = std::move(characters), generation] {
            if (cleared(generation) || targetGone()) return;
            focusWindow();
            if (text == "\b") return keyDownUp(kKeyDelete, 0);
            if (text == "\n") return keyDownUp(kKeyReturn, 0);
            if (text == "\t") return keyDownUp(kKeyTab, 0);
            const auto& table = usKeyCodeTable();
            for (const auto& character : characters) {
                if (cleared(generation)) return;
                if (auto found = table.find(character); found != table.end()) {
                    postKey(found->second.keyCode, found->second.shift, character);
                } else {
                    poster_->postUnicodeKey(true, character);
                    poster_->postUnicodeKey(false, character);
                }
                sleep(3);
            }
        },
        count);
}

}  // namespace bexil::stream
