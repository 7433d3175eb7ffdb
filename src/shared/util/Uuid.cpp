#include "shared/util/Uuid.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace bexil {

namespace {

void markVersion4(Uuid& id) {
    id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
    id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

}  // namespace

// Drawn from the random source a batch at a time: each draw costs about a
// microsecond (its fork check), more than the rest of a new packet. Each id
// is still sixteen fresh random bytes, handed out once.
Uuid randomUuid() {
    constexpr std::size_t kBatch = 64;
    thread_local std::array<Uuid, kBatch> pool{};
    thread_local std::size_t used = kBatch;
    if (used == kBatch) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(pool.data()), static_cast<int>(sizeof pool)) != 1)
            throw std::runtime_error("random source failed");
        used = 0;
    }
    Uuid id = pool[used];
    OPENSSL_cleanse(&pool[used], sizeof(Uuid));
    ++used;
    markVersion4(id);
    return id;
}

std::vector<Uuid> randomUuids(std::size_t count) {
    static_assert(sizeof(Uuid) == 16);
    std::vector<Uuid> ids(count);
    // Each call of the random source costs about a microsecond whatever its
    // size; one call for all keeps a page of thousands of messages quick.
    constexpr std::size_t kPerDraw = 1 << 20;
    for (std::size_t start = 0; start < count; start += kPerDraw / sizeof(Uuid)) {
        std::size_t n = std::min(count - start, kPerDraw / sizeof(Uuid));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(ids.data() + start), static_cast<int>(n * sizeof(Uuid))) != 1)
            throw std::runtime_error("random source failed");
    }
    for (auto& id : ids) markVersion4(id);
    return ids;
}

namespace {

std::string format(const Uuid& id, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[id.data[i] >> 4]);
        out.push_back(digits[id.data[i] & 0x0F]);
    }
    return out;
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string uuidUpper(const Uuid& id) { return format(id, "0123456789ABCDEF"); }
std::string uuidLower(const Uuid& id) { return format(id, "0123456789abcdef"); }

std::optional<Uuid> parseUuid(std::string_view text) noexcept {
    if (text.size() != 36) return std::nullopt;
    Uuid id{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.data[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return id;
}

}  // namespace bexil
