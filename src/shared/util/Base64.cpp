#include "shared/util/Base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

namespace bexil {

namespace {

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The two characters of every 12 bits: half the look-ups of one a character.
constexpr auto kPairs = [] {
    std::array<char, 2 * 4096> pairs{};
    for (std::size_t i = 0; i < 4096; ++i) {
        pairs[2 * i] = kDigits[i >> 6];
        pairs[2 * i + 1] = kDigits[i & 63];
    }
    return pairs;
}();

void putPair(char* at, std::uint64_t twelveBits) { std::memcpy(at, &kPairs[2 * (twelveBits & 0xFFF)], 2); }

}  // namespace

std::size_t base64EncodeInto(ByteView bytes, char* out) noexcept {
    const std::uint8_t* s = bytes.data();
    const std::size_t n = bytes.size();
    char* w = out;
    std::size_t i = 0;
    // Six bytes a step from one eight-byte load (the last two unused).
    for (; i + 8 <= n; i += 6, w += 8) {
        std::uint64_t v;
        std::memcpy(&v, s + i, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        v >>= 16;
        putPair(w, v >> 36);
        putPair(w + 2, v >> 24);
        putPair(w + 4, v >> 12);
        putPair(w + 6, v);
    }
    for (; i + 3 <= n; i += 3, w += 4) {
        std::uint64_t v = std::uint64_t(s[i]) << 16 | std::uint64_t(s[i + 1]) << 8 | s[i + 2];
        putPair(w, v >> 12);
        putPair(w + 2, v);
    }
    if (std::size_t rest = n - i) {
        std::uint64_t v = std::uint64_t(s[i]) << 16 | (rest == 2 ? std::uint64_t(s[i + 1]) << 8 : 0);
        w[0] = kDigits[v >> 18];
        w[1] = kDigits[(v >> 12) & 63];
        w[2] = rest == 2 ? kDigits[(v >> 6) & 63] : '=';
        w[3] = '=';
        w += 4;
    }
    return static_cast<std::size_t>(w - out);
}

std::string base64Encode(ByteView bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    out.resize(base64EncodeInto(bytes, out.data()));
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
