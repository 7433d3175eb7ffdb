#pragma once

#include <array>
#include <cstdint>

#include "shared/util/Bytes.hpp"

namespace bexil {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `data`.
Sha256Digest sha256(ByteView data);

}  // namespace bexil
