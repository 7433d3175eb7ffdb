#pragma once

#include <cstdint>

namespace bexil::stream {

// Modifier keys of a synthesised shortcut, as a bit set.
enum KeyModifier : std::uint8_t {
    kModifierCommand = 1 << 0,
    kModifierShift = 1 << 1,
    kModifierOption = 1 << 2,
    kModifierControl = 1 << 3,
};
using KeyModifiers = std::uint8_t;

}  // namespace bexil::stream
