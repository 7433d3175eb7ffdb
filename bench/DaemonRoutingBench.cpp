// The per-packet costs every handler pays: a debug-log line (grapheme
// counting and the occasional trim) and a reply to the relay (encode, seal,
// envelope), plus the dispatch of one forwarded packet.
#include <benchmark/benchmark.h>

#include "daemon/core/DebugLog.hpp"
#include "support/DaemonHarness.hpp"

namespace {

using bexil::WSAction;
using bexil::WSPacket;

void BM_DebugLogLine(benchmark::State& state) {
    bexil::DebugLog log;
    const std::string message = "engineCreate: type=Claude Code session=4F2C1E7A-9D3B-4C55-8E21-0A1B2C3D4E5F ok";
    auto now = std::chrono::system_clock::now();
    for (auto _ : state) log.appendLine(log.formatLine(now, message));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugLogLine);

void BM_SealedRelayReply(benchmark::State& state) {
    bexil::testing::DaemonHarness h;
    auto phone = h.establishRelaySession();
    WSPacket reply(WSAction::gitDiffResult, WSPacket::Payload{{"diff", std::string(state.range(0), 'x')}});
    std::size_t n = 0;
    for (auto _ : state) {
        h.daemon->send(reply, "relay");
        if (++n % 256 == 0) h.doubles.relay->clear();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealedRelayReply)->Arg(1024)->Arg(64 * 1024);

void BM_DispatchForwardedPacket(benchmark::State& state) {
    bexil::testing::DaemonHarness h;
    WSPacket request(WSAction::gitDiff, WSPacket::Payload{{"path", "/home/u/project"}});
    std::size_t n = 0;
    for (auto _ : state) {
        h.deliver(request, "11111111-1111-1111-1111-111111111111");
        if (++n % 256 == 0) h.doubles.log->clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchForwardedPacket);

}  // namespace

BENCHMARK_MAIN();
