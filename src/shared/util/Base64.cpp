#include "shared/util/Base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <immintrin.h>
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

// Eight bytes from one twelve-bit look-up a pair, six bytes a step from one
// eight-byte load (the last two unused); the rest three bytes a step.
std::size_t encodeScalar(const std::uint8_t* s, std::size_t n, char* w) noexcept {
    char* const start = w;
    std::size_t i = 0;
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
    return static_cast<std::size_t>(w - start);
}

#if defined(__x86_64__)
// 24 bytes to 32 characters a step in vector registers, a quarter of the
// time of the look-ups for a sealed reply: each 12-byte half goes to one
// lane, every three bytes are spread over four, their four six-bit digits
// moved into place by two multiplications, and each digit made a character
// by adding the offset of its range of the alphabet.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t* s, std::size_t n, char* w) noexcept {
    char* const start = w;
    std::size_t i = 0;
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    // Sixteen bytes are read for the twelve of each half.
    for (; i + 28 <= n; i += 24, w += 32) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 12));
        __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        __m256i first =
            _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        __m256i second =
            _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        __m256i digits = _mm256_or_si256(first, second);
        __m256i range = _mm256_subs_epu8(digits, _mm256_set1_epi8(51));
        range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(digits, _mm256_set1_epi8(25)));
        __m256i text = _mm256_add_epi8(digits, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), text);
    }
    return static_cast<std::size_t>(w - start) + encodeScalar(s + i, n - i, w);
}

#endif

}  // namespace

std::size_t base64EncodeInto(ByteView bytes, char* out) noexcept {
#if defined(__x86_64__)
    static const bool hasAvx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (hasAvx2) return encodeAvx2(bytes.data(), bytes.size(), out);
#endif
    return encodeScalar(bytes.data(), bytes.size(), out);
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
