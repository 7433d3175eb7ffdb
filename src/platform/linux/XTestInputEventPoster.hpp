#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/InputEventPoster.hpp"

namespace bexil {

class XcbConnection;

// Input synthesised through the XTest extension. Mouse events move the core
// pointer in root coordinates; buttons 1 and 3 click, 4 to 7 scroll. Key
// codes of the US layout are translated to keysyms and then to the server's
// keycodes. A character is typed by the key and Shift state the current XKB
// layout gives it; one the layout lacks, or that needs another modifier, is
// typed through a spare keycode remapped for the keystroke. Command shortcuts
// are Control shortcuts here.
class XTestInputEventPoster final : public InputEventPoster {
public:
    // An empty name takes $DISPLAY.
    explicit XTestInputEventPoster(const std::string& displayName = {});
    ~XTestInputEventPoster() override;

    // An X display that offers XTest.
    bool isAvailable() const noexcept { return available_; }

    std::optional<ScreenRect> windowBounds(std::uint32_t windowId) override;
    void raiseWindow(std::int32_t ownerPid, std::uint32_t windowId) override;
    void postMouse(MouseEventType type, ScreenPoint point, std::optional<std::int64_t> clickState = {}) override;
    void postScrollWheel(std::int32_t vertical, std::int32_t horizontal) override;
    void postKey(bool down, std::uint16_t keyCode, std::uint64_t flags) override;
    void postUnicodeKey(bool down, const std::string& character) override;
    void postCharacterKey(bool down, std::uint16_t keyCode, std::uint64_t flags, const std::string& character) override;

    // Pixels of scroll amount per wheel click, and the most clicks one
    // scroll event turns into.
    static constexpr int kPixelsPerWheelClick = 30;
    static constexpr int kMaxWheelClicks = 10;

    // The keysym a US key code types without Shift; none for codes this
    // layer does not know.
    static std::optional<std::uint32_t> keysymForKeyCode(std::uint16_t keyCode);
    // The keysym that types one Unicode code point.
    static std::uint32_t keysymForCodePoint(char32_t codePoint);

private:
    struct LayoutKey {
        std::uint8_t keycode = 0;
        bool shift = false;
    };

    void loadKeyboardMapping();
    // The keys of the layout in effect, reread when the last reading is
    // older than a second, so a layout switch is followed while typing.
    void refreshLayout();
    std::optional<std::uint8_t> keycodeFor(std::uint32_t keysym);
    std::uint8_t remapSpare(std::uint32_t keysym);
    void fakeKey(bool down, std::uint8_t keycode);
    void fakeButton(bool down, std::uint8_t button);

    std::shared_ptr<XcbConnection> connection_;
    bool available_ = false;
    std::uint8_t minKeycode_ = 8;
    int keysymsPerKeycode_ = 0;
    std::map<std::uint32_t, std::uint8_t> keycodeOfKeysym_;
    std::vector<std::uint8_t> spareKeycodes_;
    std::size_t nextSpare_ = 0;
    std::set<std::uint8_t> remapped_;
    // Modifier keys held by an explicit key press, and those pressed only for
    // the flags of one key, released with it.
    std::set<std::uint8_t> heldModifiers_;
    std::map<std::uint16_t, std::vector<std::uint8_t>> flagModifiersOfKey_;
    // The keycode the last Unicode key-down pressed, released by its key-up.
    std::optional<std::uint8_t> unicodeDown_;
    bool xkbUsable_ = false;
    std::map<std::uint32_t, LayoutKey> layoutKeys_;
    std::optional<std::chrono::steady_clock::time_point> layoutReadAt_;
    // The layout key the last character key-down pressed, and whether it
    // pressed Shift for it; a character typed the spare way has none.
    std::optional<LayoutKey> characterDown_;
};

}  // namespace bexil
