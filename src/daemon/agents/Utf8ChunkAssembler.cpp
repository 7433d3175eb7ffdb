#include "daemon/agents/Utf8ChunkAssembler.hpp"

#include "daemon/agents/AgentText.hpp"

namespace bexil::agents {

namespace {

// Bytes a sequence starting with `lead` needs; 0 for a byte that cannot
// start one.
std::size_t sequenceLength(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

}  // namespace

std::optional<std::string> Utf8ChunkAssembler::take(std::string_view chunk) {
    std::string data = std::move(carry_);
    carry_.clear();
    data.append(chunk);
    // Hold back a last character whose bytes have not all arrived.
    std::size_t n = data.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto b = static_cast<unsigned char>(data[n - back]);
        if ((b & 0xC0) == 0x80) continue;
        std::size_t need = sequenceLength(b);
        if (need > back) {
            carry_ = data.substr(n - back);
            data.resize(n - back);
        }
        break;
    }
    if (!text::isValidUtf8(data)) {
        carry_.clear();
        return std::nullopt;
    }
    return data;
}

}  // namespace bexil::agents
