#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/util/Bytes.hpp"

namespace bexil {

// Standard base64 with "=" padding and no line breaks.
// Writes the base64 text of `bytes` at `out`, which has room for
// 4 * ((size + 2) / 3) characters, and returns how many it wrote.
std::size_t base64EncodeInto(ByteView bytes, char* out) noexcept;
std::string base64Encode(ByteView bytes);
inline std::string base64Encode(std::string_view text) { return base64Encode(asBytes(text)); }

// Strict decoding: the standard alphabet, padded to a multiple of four, no
// white space. Nothing for anything else.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace bexil
