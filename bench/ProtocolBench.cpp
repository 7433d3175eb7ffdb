// Packet coding beside a plain JSON parse of the same text, and the action
// lookup every received packet makes.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "shared/protocol/WSAction.hpp"
#include "shared/protocol/WSPacket.hpp"

namespace bexil {
namespace {

// Sealed packets and screenshots carry base64; file reads and terminal
// output carry text with line breaks and quotes, which JSON escapes.
std::string base64Like(std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(n, 'A');
    std::uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = kAlphabet[x >> 26];
    }
    return out;
}

std::string sourceLike(std::size_t n) {
    static const std::string kLine = "    let message = \"Hello, \\(name)!\"\n\tprint(message)\n";
    std::string out;
    while (out.size() < n) out += kLine;
    out.resize(n);
    return out;
}

// A packet whose encoded text is close to `targetBytes` (never above it).
WSPacket packetOfSize(std::size_t targetBytes, std::string (*filler)(std::size_t) = base64Like) {
    WSPacket::Payload payload{{"sessionId", "0C5B8E0E-6D1E-4F44-9A0B-2F1D6E7C8A90"}, {"data", ""}};
    WSPacket probe(WSAction::e2eEncrypted, payload);
    std::size_t room = targetBytes - probe.encode().size();
    // Escaped characters take more room once written; shrink until it fits.
    for (std::size_t n = room;; n -= n / 64 + 1) {
        payload["data"] = filler(n);
        WSPacket packet(WSAction::e2eEncrypted, payload);
        if (packet.encode().size() <= targetBytes) return packet;
    }
}

const std::string& text200() {
    static const std::string t = [] {
        WSPacket::Payload payload{{"sessionId", "0C5B8E0E-6D1E-4F44-9A0B-2F1D6E7C8A90"}, {"text", "git status\n"}};
        auto text = WSPacket(WSAction::terminalInput, payload).encode();
        payload["text"] += std::string(200 - text.size(), 'x');
        return WSPacket(WSAction::terminalInput, payload).encode();
    }();
    return t;
}
const std::string& text64K() {
    static const std::string t = packetOfSize(64 * 1024).encode();
    return t;
}
const std::string& text64KEscaped() {
    static const std::string t = packetOfSize(64 * 1024, sourceLike).encode();
    return t;
}
const std::string& text1M() {
    static const std::string t = packetOfSize(WSPacket::kMaxBytes - 16).encode();
    return t;
}

void decode(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(WSPacket::decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void plainParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void encode(benchmark::State& state, const std::string& text) {
    auto packet = WSPacket::decode(text);
    for (auto _ : state) benchmark::DoNotOptimize(packet.encode());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void plainSerialize(benchmark::State& state, const std::string& text) {
    auto value = boost::json::parse(text);
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(value));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Decode200B(benchmark::State& s) { decode(s, text200()); }
void BM_PlainParse200B(benchmark::State& s) { plainParse(s, text200()); }
void BM_Decode64KiB(benchmark::State& s) { decode(s, text64K()); }
void BM_PlainParse64KiB(benchmark::State& s) { plainParse(s, text64K()); }
void BM_Decode64KiBEscaped(benchmark::State& s) { decode(s, text64KEscaped()); }
void BM_PlainParse64KiBEscaped(benchmark::State& s) { plainParse(s, text64KEscaped()); }
void BM_Decode1MiB(benchmark::State& s) { decode(s, text1M()); }
void BM_PlainParse1MiB(benchmark::State& s) { plainParse(s, text1M()); }
void BM_Encode200B(benchmark::State& s) { encode(s, text200()); }
void BM_PlainSerialize200B(benchmark::State& s) { plainSerialize(s, text200()); }
void BM_Encode64KiB(benchmark::State& s) { encode(s, text64K()); }
void BM_Encode64KiBEscaped(benchmark::State& s) { encode(s, text64KEscaped()); }
void BM_PlainSerialize64KiBEscaped(benchmark::State& s) { plainSerialize(s, text64KEscaped()); }
void BM_PlainSerialize64KiB(benchmark::State& s) { plainSerialize(s, text64K()); }
void BM_Encode1MiB(benchmark::State& s) { encode(s, text1M()); }
void BM_PlainSerialize1MiB(benchmark::State& s) { plainSerialize(s, text1M()); }

BENCHMARK(BM_Decode200B);
BENCHMARK(BM_PlainParse200B);
BENCHMARK(BM_Decode64KiB);
BENCHMARK(BM_PlainParse64KiB);
BENCHMARK(BM_Decode64KiBEscaped);
BENCHMARK(BM_PlainParse64KiBEscaped);
BENCHMARK(BM_Decode1MiB);
BENCHMARK(BM_PlainParse1MiB);
BENCHMARK(BM_Encode200B);
BENCHMARK(BM_PlainSerialize200B);
BENCHMARK(BM_Encode64KiB);
BENCHMARK(BM_PlainSerialize64KiB);
BENCHMARK(BM_Encode64KiBEscaped);
BENCHMARK(BM_PlainSerialize64KiBEscaped);
BENCHMARK(BM_Encode1MiB);
BENCHMARK(BM_PlainSerialize1MiB);

// Refusing oversized input must cost the same whatever its size: the count
// comes before any parsing. The argument is the input size in bytes.
void BM_RejectOversize(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), '{');
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(WSPacket::decode(text));
        } catch (const WSPacket::WSPacketError& e) {
            benchmark::DoNotOptimize(e.byteCount());
        }
    }
}
BENCHMARK(BM_RejectOversize)->Arg(WSPacket::kMaxBytes + 1)->Arg(16 * 1024 * 1024);

// A plain parse of the same oversized text, for scale.
void BM_PlainParseOversize(benchmark::State& state) {
    std::string text = packetOfSize(static_cast<std::size_t>(state.range(0))).encode();
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
}
BENCHMARK(BM_PlainParseOversize)->Arg(WSPacket::kMaxBytes + 1)->Arg(16 * 1024 * 1024);

// Looks up every wire string in turn, and a text that is none of them.
void BM_ActionFromRawValue(benchmark::State& state) {
    std::vector<std::string> texts;
    for (auto action : kAllWSActions) texts.emplace_back(rawValue(action));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(actionFromRawValue(texts[i]));
        if (++i == texts.size()) i = 0;
    }
}
BENCHMARK(BM_ActionFromRawValue);

void BM_ActionFromRawValueMiss(benchmark::State& state) {
    const std::string text = "git:blame";
    for (auto _ : state) benchmark::DoNotOptimize(actionFromRawValue(text));
}
BENCHMARK(BM_ActionFromRawValueMiss);

// The same lookup texts through a plain parse of a one-key object, for scale.
void BM_PlainParseActionObject(benchmark::State& state) {
    const std::string text = R"({"action":"git:checkpoint_result"})";
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
}
BENCHMARK(BM_PlainParseActionObject);

}  // namespace
}  // namespace bexil

BENCHMARK_MAIN();
