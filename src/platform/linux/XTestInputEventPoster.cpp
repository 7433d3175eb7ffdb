#include "platform/linux/XTestInputEventPoster.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/linux/XcbConnection.hpp"

namespace bexil {

namespace {

constexpr std::uint32_t kKeysymReturn = 0xff0d;
constexpr std::uint32_t kKeysymTab = 0xff09;
constexpr std::uint32_t kKeysymBackSpace = 0xff08;
constexpr std::uint32_t kKeysymEscape = 0xff1b;
constexpr std::uint32_t kKeysymShiftL = 0xffe1;
constexpr std::uint32_t kKeysymControlL = 0xffe3;
constexpr std::uint32_t kKeysymAltL = 0xffe9;

bool isModifierKeysym(std::uint32_t keysym) { return keysym >= 0xffe1 && keysym <= 0xffee; }

std::vector<char32_t> codePoints(const std::string& text) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            // Not UTF-8: the replacement character stands in for the byte.
            points.push_back(0xfffd);
            ++i;
            continue;
        }
        char32_t point = length == 1 ? byte : byte & (0x7f >> length);
        for (int k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        points.push_back(point);
        i += length;
    }
    return points;
}

}  // namespace

XTestInputEventPoster::XTestInputEventPoster(const std::string& displayName)
    : connection_(std::make_shared<XcbConnection>(displayName)) {
    if (!connection_->isOpen()) return;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection_->get(), &xcb_test_id);
    available_ = xtest && xtest->present;
    if (!available_) return;
    loadKeyboardMapping();
    xkbUsable_ =
        xkb_x11_setup_xkb_extension(connection_->get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) == 1;
}

XTestInputEventPoster::~XTestInputEventPoster() {
    if (!available_) return;
    // Give the borrowed keycodes back to nothing, and let go of every key.
    for (auto keycode : heldModifiers_) fakeKey(false, keycode);
    if (characterDown_) fakeKey(false, characterDown_->keycode);
    if (unicodeDown_) fakeKey(false, *unicodeDown_);
    if (!remapped_.empty()) {
        std::vector<xcb_keysym_t> none(std::size_t(keysymsPerKeycode_), 0);
        for (auto keycode : remapped_)
            xcb_change_keyboard_mapping(connection_->get(), 1, keycode, std::uint8_t(keysymsPerKeycode_), none.data());
    }
    connection_->sync();
}

std::optional<std::uint32_t> XTestInputEventPoster::keysymForKeyCode(std::uint16_t keyCode) {
    static const std::map<std::uint16_t, std::uint32_t> table = {
        {0, 'a'},
        {1, 's'},
        {2, 'd'},
        {3, 'f'},
        {4, 'h'},
        {5, 'g'},
        {6, 'z'},
        {7, 'x'},
        {8, 'c'},
        {9, 'v'},
        {11, 'b'},
        {12, 'q'},
        {13, 'w'},
        {14, 'e'},
        {15, 'r'},
        {16, 'y'},
        {17, 't'},
        {18, '1'},
        {19, '2'},
        {20, '3'},
        {21, '4'},
        {22, '6'},
        {23, '5'},
        {24, '='},
        {25, '9'},
        {26, '7'},
        {27, '-'},
        {28, '8'},
        {29, '0'},
        {30, ']'},
        {31, 'o'},
        {32, 'u'},
        {33, '['},
        {34, 'i'},
        {35, 'p'},
        {37, 'l'},
        {38, 'j'},
        {39, '\''},
        {40, 'k'},
        {41, ';'},
        {42, '\\'},
        {43, ','},
        {44, '/'},
        {45, 'n'},
        {46, 'm'},
        {47, '.'},
        {49, ' '},
        {50, '`'},
        {36, kKeysymReturn},
        {48, kKeysymTab},
        {51, kKeysymBackSpace},
        {53, kKeysymEscape},
        {56, kKeysymShiftL},
        {55, kKeysymControlL},
        {59, kKeysymControlL},
        {58, kKeysymAltL},
        {123, 0xff51},
        {124, 0xff53},
        {125, 0xff54},
        {126, 0xff52},
        {117, 0xffff},
    };
    if (auto found = table.find(keyCode); found != table.end()) return found->second;
    return std::nullopt;
}

std::uint32_t XTestInputEventPoster::keysymForCodePoint(char32_t codePoint) {
    // X has no text on key events: a key carrying a control character is the
    // key that types it.
    switch (codePoint) {
    case U'\n':
    case U'\r': return kKeysymReturn;
    case U'\t': return kKeysymTab;
    case U'\b': return kKeysymBackSpace;
    case 0x1b: return kKeysymEscape;
    default: break;
    }
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff))
        return std::uint32_t(codePoint);
    return 0x01000000u | std::uint32_t(codePoint);
}

void XTestInputEventPoster::loadKeyboardMapping() {
    auto* connection = connection_->get();
    const xcb_setup_t* setup = xcb_get_setup(connection);
    minKeycode_ = setup->min_keycode;
    int count = setup->max_keycode - setup->min_keycode + 1;
    XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, std::uint8_t(count)), nullptr));
    if (!reply) return;
    keysymsPerKeycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    keycodeOfKeysym_.clear();
    spareKeycodes_.clear();
    for (int index = 0; index < count; ++index) {
        auto keycode = std::uint8_t(minKeycode_ + index);
        const xcb_keysym_t* column = keysyms + std::size_t(index) * std::size_t(keysymsPerKeycode_);
        bool empty = std::all_of(column, column + keysymsPerKeycode_, [](xcb_keysym_t sym) { return sym == 0; });
        if (empty) {
            spareKeycodes_.push_back(keycode);
            continue;
        }
        // The unshifted column names the key; the first keycode wins.
        keycodeOfKeysym_.emplace(column[0], keycode);
    }
}

void XTestInputEventPoster::refreshLayout() {
    auto now = std::chrono::steady_clock::now();
    if (layoutReadAt_ && now - *layoutReadAt_ < std::chrono::seconds(1)) return;
    layoutReadAt_ = now;
    layoutKeys_.clear();
    if (!xkbUsable_) return;
    auto* connection = connection_->get();
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    if (device < 0) return;
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                       &xkb_context_unref);
    if (!context) return;
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_x11_keymap_new_from_device(context.get(), connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS),
        &xkb_keymap_unref);
    if (!keymap) return;
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(
        xkb_x11_state_new_from_device(keymap.get(), connection, device), &xkb_state_unref);
    connection_->drainEvents();
    if (!state) return;
    xkb_layout_index_t layout = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
    if (shiftIndex == XKB_MOD_INVALID) return;
    xkb_mod_mask_t shiftMask = xkb_mod_mask_t(1) << shiftIndex;
    for (xkb_keycode_t keycode = xkb_keymap_min_keycode(keymap.get()); keycode <= xkb_keymap_max_keycode(keymap.get());
         ++keycode) {
        // Borrowed keycodes stay free for the characters that need them.
        if (keycode > 255 || remapped_.count(std::uint8_t(keycode))) continue;
        xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap.get(), keycode, layout);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap.get(), keycode, layout, level, &syms) != 1) continue;
            xkb_mod_mask_t masks[8];
            auto count = xkb_keymap_key_get_mods_for_level(keymap.get(), keycode, layout, level, masks, 8);
            // Only Shift is pressed for a character; a level that needs any
            // other modifier is left to the spare keycodes.
            std::optional<bool> shift;
            for (std::size_t i = 0; i < count && !shift; ++i) {
                if (masks[i] == 0) shift = false;
                if (masks[i] == shiftMask) shift = true;
            }
            if (shift) layoutKeys_.emplace(syms[0], LayoutKey{std::uint8_t(keycode), *shift});
        }
    }
}

std::optional<std::uint8_t> XTestInputEventPoster::keycodeFor(std::uint32_t keysym) {
    if (auto found = keycodeOfKeysym_.find(keysym); found != keycodeOfKeysym_.end()) return found->second;
    return std::nullopt;
}

std::uint8_t XTestInputEventPoster::remapSpare(std::uint32_t keysym) {
    // Rotating through the spare keycodes leaves each character mapped for a
    // while, so a client that reads its keymap late still sees the right one.
    std::uint8_t keycode = spareKeycodes_[nextSpare_];
    nextSpare_ = (nextSpare_ + 1) % spareKeycodes_.size();
    std::vector<xcb_keysym_t> column(std::size_t(keysymsPerKeycode_), keysym);
    xcb_change_keyboard_mapping(connection_->get(), 1, keycode, std::uint8_t(keysymsPerKeycode_), column.data());
    remapped_.insert(keycode);
    connection_->sync();
    return keycode;
}

void XTestInputEventPoster::fakeKey(bool down, std::uint8_t keycode) {
    xcb_test_fake_input(connection_->get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE,
                        0, 0, 0);
}

void XTestInputEventPoster::fakeButton(bool down, std::uint8_t button) {
    xcb_test_fake_input(connection_->get(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
}

std::optional<ScreenRect> XTestInputEventPoster::windowBounds(std::uint32_t windowId) {
    if (!available_ || windowId == 0) return std::nullopt;
    auto* connection = connection_->get();
    auto geometryCookie = xcb_get_geometry(connection, windowId);
    auto originCookie = xcb_translate_coordinates(connection, windowId, connection_->root(), 0, 0);
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometryCookie, nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(connection, originCookie, nullptr));
    connection_->drainEvents();
    if (!geometry || !origin) return std::nullopt;
    return ScreenRect{double(origin->dst_x), double(origin->dst_y), double(geometry->width), double(geometry->height)};
}

void XTestInputEventPoster::raiseWindow(std::int32_t, std::uint32_t windowId) {
    if (!available_ || windowId == 0) return;
    auto* connection = connection_->get();
    // A window manager activates on _NET_ACTIVE_WINDOW; without one, the
    // stacking and the focus are set directly.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = windowId;
    message.type = connection_->atom("_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;  // from a pager-like tool: honoured at once
    xcb_send_event(connection, 0, connection_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection, windowId, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, windowId, XCB_CURRENT_TIME);
    connection_->sync();
}

void XTestInputEventPoster::postMouse(MouseEventType type, ScreenPoint point, std::optional<std::int64_t>) {
    if (!available_) return;
    // The server counts multi-clicks itself, from the timing of the presses.
    auto x = std::int16_t(std::clamp(std::lround(point.x), -32768L, 32767L));
    auto y = std::int16_t(std::clamp(std::lround(point.y), -32768L, 32767L));
    bool moves = type == MouseEventType::moved || type == MouseEventType::leftDragged;
    if (!moves) {
        // A press or release where the pointer already is moves nothing.
        auto* connection = connection_->get();
        XcbReply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(connection, xcb_query_pointer(connection, connection_->root()), nullptr));
        moves = !pointer || pointer->root_x != x || pointer->root_y != y;
    }
    if (moves)
        xcb_test_fake_input(connection_->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_->root(), x, y, 0);
    switch (type) {
    case MouseEventType::moved:
    case MouseEventType::leftDragged: break;
    case MouseEventType::leftDown: fakeButton(true, 1); break;
    case MouseEventType::leftUp: fakeButton(false, 1); break;
    case MouseEventType::rightDown: fakeButton(true, 3); break;
    case MouseEventType::rightUp: fakeButton(false, 3); break;
    }
    connection_->sync();
}

void XTestInputEventPoster::postScrollWheel(std::int32_t vertical, std::int32_t horizontal) {
    if (!available_) return;
    auto clicks = [](std::int64_t pixels) {
        if (pixels == 0) return 0;
        return int(std::clamp<std::int64_t>(std::abs(pixels) / kPixelsPerWheelClick, 1, kMaxWheelClicks));
    };
    // Positive vertical scrolls up (button 4), positive horizontal left (6).
    std::uint8_t verticalButton = vertical > 0 ? 4 : 5;
    std::uint8_t horizontalButton = horizontal > 0 ? 6 : 7;
    for (int i = clicks(vertical); i > 0; --i) {
        fakeButton(true, verticalButton);
        fakeButton(false, verticalButton);
    }
    for (int i = clicks(horizontal); i > 0; --i) {
        fakeButton(true, horizontalButton);
        fakeButton(false, horizontalButton);
    }
    connection_->sync();
}

void XTestInputEventPoster::postKey(bool down, std::uint16_t keyCode, std::uint64_t flags) {
    if (!available_) return;
    auto keysym = keysymForKeyCode(keyCode);
    if (!keysym) return;
    std::optional<std::uint8_t> keycode = keycodeFor(*keysym);
    if (!keycode) {
        if (spareKeycodes_.empty()) return;
        keycode = remapSpare(*keysym);
    }
    if (isModifierKeysym(*keysym)) {
        fakeKey(down, *keycode);
        if (down)
            heldModifiers_.insert(*keycode);
        else
            heldModifiers_.erase(*keycode);
        connection_->sync();
        return;
    }
    if (down) {
        std::vector<std::uint8_t> pressed;
        for (auto [flag, modifier] : {std::pair{std::uint64_t(kKeyFlagShift), kKeysymShiftL},
                                      std::pair{std::uint64_t(kKeyFlagControl), kKeysymControlL},
                                      std::pair{std::uint64_t(kKeyFlagCommand), kKeysymControlL},
                                      std::pair{std::uint64_t(kKeyFlagOption), kKeysymAltL}}) {
            if (!(flags & flag)) continue;
            auto modifierCode = keycodeFor(modifier);
            if (!modifierCode || heldModifiers_.count(*modifierCode) ||
                std::find(pressed.begin(), pressed.end(), *modifierCode) != pressed.end())
                continue;
            fakeKey(true, *modifierCode);
            pressed.push_back(*modifierCode);
        }
        flagModifiersOfKey_[keyCode] = std::move(pressed);
        fakeKey(true, *keycode);
    } else {
        fakeKey(false, *keycode);
        if (auto found = flagModifiersOfKey_.find(keyCode); found != flagModifiersOfKey_.end()) {
            for (auto modifier : found->second) fakeKey(false, modifier);
            flagModifiersOfKey_.erase(found);
        }
    }
    connection_->sync();
}

void XTestInputEventPoster::postUnicodeKey(bool down, const std::string& character) {
    if (!available_) return;
    if (!down) {
        if (unicodeDown_) fakeKey(false, *unicodeDown_);
        unicodeDown_.reset();
        connection_->sync();
        return;
    }
    auto points = codePoints(character);
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::uint32_t keysym = keysymForCodePoint(points[i]);
        std::optional<std::uint8_t> keycode = keycodeFor(keysym);
        // A keymap keycode whose unshifted column is the character types it
        // as long as no Shift is held; otherwise a spare keycode does.
        if (!keycode || !heldModifiers_.empty()) {
            if (spareKeycodes_.empty()) return;
            keycode = remapSpare(keysym);
        }
        fakeKey(true, *keycode);
        // A cluster of several code points types all but the last at once.
        if (i + 1 < points.size())
            fakeKey(false, *keycode);
        else
            unicodeDown_ = keycode;
    }
    connection_->sync();
}

void XTestInputEventPoster::postCharacterKey(bool down, std::uint16_t keyCode, std::uint64_t flags,
                                             const std::string& character) {
    if (!available_) return;
    if (!down) {
        if (!characterDown_) return postUnicodeKey(false, character);
        fakeKey(false, characterDown_->keycode);
        if (characterDown_->shift) {
            if (auto shiftKey = keycodeFor(kKeysymShiftL)) fakeKey(false, *shiftKey);
        }
        characterDown_.reset();
        connection_->sync();
        return;
    }
    auto points = codePoints(character);
    if (points.size() != 1) return postKey(down, keyCode, flags);
    refreshLayout();
    auto shiftKey = keycodeFor(kKeysymShiftL);
    bool shiftHeld = shiftKey && heldModifiers_.count(*shiftKey);
    auto found = layoutKeys_.find(keysymForCodePoint(points[0]));
    // Shift can be added for the keystroke; any other held modifier, or a
    // Shift the key must not see, would change what it types.
    bool othersHeld = heldModifiers_.size() > (shiftHeld ? 1u : 0u);
    if (found == layoutKeys_.end() || othersHeld || (shiftHeld && !found->second.shift) ||
        (found->second.shift && !shiftKey)) {
        return postUnicodeKey(true, character);
    }
    LayoutKey pressed{found->second.keycode, found->second.shift && !shiftHeld};
    if (pressed.shift) fakeKey(true, *shiftKey);
    fakeKey(true, pressed.keycode);
    characterDown_ = pressed;
    connection_->sync();
}

}  // namespace bexil
