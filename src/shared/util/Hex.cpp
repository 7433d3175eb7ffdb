/*
 * Writes each byte as two digits, high half first, with the separator only between bytes: 0A FF
 * with ":" gives "0a:ff", and no bytes give empty text.
 */
#include "shared/util/Hex.hpp"

namespace bexil {

std::string hexLower(ByteView bytes, std::string_view separator) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    if (bytes.empty()) return text;
    text.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += separator;
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace bexil
