#pragma once

#include <cstdint>

namespace bexil::testing {

// The TCP segments that have reached the socket `fd` so far, from the
// kernel's own count; 0 when it cannot be read.
std::uint32_t tcpSegmentsIn(int fd);

}  // namespace bexil::testing
