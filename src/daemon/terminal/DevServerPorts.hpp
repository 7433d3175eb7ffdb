#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bexil::terminal {

// The port a dev server announces in its output: an explicit host form
// first, then a "port" announcement, then any colon and four or five digits;
// within one form the latest. Only 1024 to 65534 counts.
std::optional<int> extractPort(std::string_view text);

// The port to probe for a stream URL: its own, else 443 for https, else 80.
// Nothing without a URL, for text that is no URL, or for a port beyond 16 bits.
std::optional<std::uint16_t> expectedPort(const std::optional<std::string>& streamUrl);

}  // namespace bexil::terminal
