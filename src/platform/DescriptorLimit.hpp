#pragma once

#include <cstdint>
#include <optional>

namespace bexil {

// Lifts the soft limit on open descriptors to the hard one: every LAN
// connection, child process and pipe holds descriptors, and the soft
// default runs out long before the system's. Returns the limit now in
// force, absent when it cannot be read.
std::optional<std::uint64_t> raiseDescriptorLimit() noexcept;

}  // namespace bexil
