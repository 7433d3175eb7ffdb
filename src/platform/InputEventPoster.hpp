#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ScreenServer.hpp"

namespace bexil {

struct ScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

enum class MouseEventType { moved, leftDown, leftUp, rightDown, rightUp, leftDragged };

// Modifier flags of a key event.
enum KeyEventFlag : std::uint64_t {
    kKeyFlagShift = 0x20000,
    kKeyFlagControl = 0x40000,
    kKeyFlagOption = 0x80000,
    kKeyFlagCommand = 0x100000,
};

// Synthesised input at the window server, as if from the machine's own mouse
// and keyboard. Key codes are the US ANSI virtual key codes (0 is "a", 36
// Return, 56 left Shift, 123 left arrow …). Called from one thread at a time.
class InputEventPoster {
public:
    virtual ~InputEventPoster() = default;

    // The window's frame in global points; none when it does not exist.
    virtual std::optional<ScreenRect> windowBounds(std::uint32_t windowId) = 0;
    // Brings the owner to the front and the window above the others.
    virtual void raiseWindow(std::int32_t ownerPid, std::uint32_t windowId) = 0;

    // `clickState` is the click count of a multi-click, where the platform
    // carries one.
    virtual void postMouse(MouseEventType type, ScreenPoint point, std::optional<std::int64_t> clickState = {}) = 0;
    // Pixel amounts; positive vertical scrolls up, positive horizontal left.
    virtual void postScrollWheel(std::int32_t vertical, std::int32_t horizontal) = 0;
    virtual void postKey(bool down, std::uint16_t keyCode, std::uint64_t flags) = 0;
    // The key stroke of a character the key types on a US keyboard; a
    // platform whose keys carry no text types the character by the current
    // layout instead.
    virtual void postCharacterKey(bool down, std::uint16_t keyCode, std::uint64_t flags, const std::string& character) {
        (void)character;
        postKey(down, keyCode, flags);
    }
    // A key event that carries text instead of a key: one user-perceived
    // character as UTF-8.
    virtual void postUnicodeKey(bool down, const std::string& character) = 0;
};

}  // namespace bexil
