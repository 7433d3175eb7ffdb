#include "shared/util/Base64.hpp"

#include <array>

#include <openssl/evp.h>

namespace bexil {

std::string base64Encode(ByteView bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

namespace {

constexpr auto kAlphabet = [] {
    std::array<bool, 256> alphabet{};
    for (int c = 'A'; c <= 'Z'; ++c) alphabet[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) alphabet[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) alphabet[static_cast<std::size_t>(c)] = true;
    alphabet['+'] = alphabet['/'] = true;
    return alphabet;
}();

}  // namespace

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Padding only in the last two places of the last group; one table
    // look-up a character, since every sealed packet passes through here.
    std::size_t end = text.size();
    std::size_t padding = 0;
    while (padding < 2 && end > 0 && text[end - 1] == '=') {
        --end;
        ++padding;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < end; ++i)
        if (!kAlphabet[s[i]]) return std::nullopt;
    if (text.empty()) return Bytes{};
    Bytes out(text.size() / 4 * 3);
    int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace bexil
