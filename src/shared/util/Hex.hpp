#pragma once

#include <string>
#include <string_view>

#include "shared/util/Bytes.hpp"

namespace bexil {

// Two lower-case hexadecimal digits per byte, `separator` between bytes.
std::string hexLower(ByteView bytes, std::string_view separator = {});

}  // namespace bexil
