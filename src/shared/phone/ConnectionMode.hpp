/*
 * Converts a connection mode to its text form and back, both directions sharing the same three
 * spellings.
 */
#pragma once

#include <optional>
#include <string_view>

namespace bexil::phone {

enum class ConnectionMode { lan, relay, disconnected };

inline std::string_view rawValue(ConnectionMode mode) noexcept {
    switch (mode) {
    case ConnectionMode::lan: return "LAN";
    case ConnectionMode::relay: return "Relay";
    case ConnectionMode::disconnected: return "Disconnected";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "Disconnected";
}

// The match is exact and case-sensitive: "LAN" gives lan, "lan" gives nothing.
inline std::optional<ConnectionMode> connectionModeFromRawValue(std::string_view text) noexcept {
    if (text == "LAN") return ConnectionMode::lan;
    if (text == "Relay") return ConnectionMode::relay;
    if (text == "Disconnected") return ConnectionMode::disconnected;
    return std::nullopt;
}

}  // namespace bexil::phone
