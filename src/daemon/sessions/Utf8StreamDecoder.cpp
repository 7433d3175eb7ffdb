#include "daemon/sessions/Utf8StreamDecoder.hpp"

#include <cstdint>
#include <cstring>

namespace bexil::terminal {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `p`; 0 when the bytes so far are the
// start of one but `available` ends it early; minus the length of the
// ill-formed start (at least one byte) that becomes one U+FFFD otherwise.
int sequenceLength(const unsigned char* p, std::size_t available) noexcept {
    unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;   // no overlong forms
        if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= available) return 0;
        unsigned char b = p[i];
        unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return -i;
    }
    return length;
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    std::size_t i = 0;

    // Finish the character the previous chunk ended in.
    while (carryLength_ > 0 && i < size) {
        carry_[carryLength_++] = static_cast<char>(p[i++]);
        int n = sequenceLength(reinterpret_cast<const unsigned char*>(carry_), carryLength_);
        if (n > 0) {
            out.append(carry_, carryLength_);
            carryLength_ = 0;
        } else if (n < 0) {
            // The unfinished character becomes one U+FFFD; the byte that
            // broke it is read afresh.
            out += kReplacement;
            --i;
            carryLength_ = 0;
        }
    }
    if (i == size) return;

    out.reserve(out.size() + (size - i));
    std::size_t runStart = i;
    while (i < size) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= size) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        int n = sequenceLength(p + i, size - i);
        if (n > 0) {
            i += static_cast<std::size_t>(n);
        } else if (n == 0) {
            out.append(bytes.data() + runStart, i - runStart);
            carryLength_ = size - i;
            std::memcpy(carry_, p + i, carryLength_);
            return;
        } else {
            out.append(bytes.data() + runStart, i - runStart);
            out += kReplacement;
            i += static_cast<std::size_t>(-n);
            runStart = i;
        }
    }
    out.append(bytes.data() + runStart, size - runStart);
}

void Utf8StreamDecoder::finish(std::string& out) {
    if (carryLength_ > 0) out += kReplacement;
    carryLength_ = 0;
}

}  // namespace bexil::terminal
