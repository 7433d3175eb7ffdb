// The per-packet costs every handler pays: a debug-log line (grapheme
// counting and the occasional trim, in a short and a long log) and a reply
// to the relay (encode, seal, envelope; beside the same reply sent plain),
// plus the dispatch of one forwarded packet.
#include <sys/resource.h>

#include <memory>

#include <benchmark/benchmark.h>

#include "daemon/core/DebugLog.hpp"
#include "support/DaemonHarness.hpp"

namespace {

using bexil::WSAction;
using bexil::WSPacket;

const std::string kLogMessage = "engineCreate: type=Claude Code session=4F2C1E7A-9D3B-4C55-8E21-0A1B2C3D4E5F ok";

void BM_DebugLogLine(benchmark::State& state) {
    bexil::DebugLog log;
    auto now = std::chrono::system_clock::now();
    for (auto _ : state) log.appendLine(log.formatLine(now, kLogMessage));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugLogLine);

// One line into a log that already holds the argument's number of lines:
// 300 is well under the limit, 10,000 is long past it, where the log trims
// itself about every 250 lines. The short log is built again every 100
// lines (outside the timing), so it never reaches the limit.
void BM_DebugLogLineAt(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    auto now = std::chrono::system_clock::now();
    auto fill = [&] {
        auto log = std::make_unique<bexil::DebugLog>();
        for (std::size_t i = 0; i < lines; ++i) log->appendLine(log->formatLine(now, kLogMessage));
        return log;
    };
    auto log = fill();
    const bool refill = (lines + 100) * (kLogMessage.size() + 20) < bexil::DebugLog::kLimit;
    std::size_t added = 0;
    for (auto _ : state) {
        log->appendLine(log->formatLine(now, kLogMessage));
        if (refill && ++added == 100) {
            state.PauseTiming();
            log = fill();
            added = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugLogLineAt)->Arg(300)->Arg(10'000);

long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A reply of the argument's size to the relay, sealed in a session, and the
// same reply sent plain, through the same router and relay link: a
// relay-level packet before any session, the one kind that goes out plain.
// Each text is dropped right after its send, so the allocator hands the
// same memory back and the loop measures the work, not fresh pages; the
// page faults that remain are counted apart.
void relayReply(benchmark::State& state, bool sealed) {
    bexil::testing::DaemonHarness h;
    std::unique_ptr<bexil::E2ECrypto> phone;
    if (sealed)
        phone = h.establishRelaySession();
    else
        h.doubles.relay->setConnected(true);
    WSPacket reply(sealed ? WSAction::gitDiffResult : WSAction::pong,
                   WSPacket::Payload{{"diff", std::string(static_cast<std::size_t>(state.range(0)), 'x')}});
    h.daemon->send(reply, "relay");
    if (h.doubles.relay->texts().size() != 1) {
        state.SkipWithError("the reply did not reach the relay link");
        return;
    }
    h.doubles.relay->clear();
    long faults = minorFaults();
    for (auto _ : state) {
        h.daemon->send(reply, "relay");
        h.doubles.relay->clear();
    }
    state.counters["page_faults_per_reply"] =
        benchmark::Counter(double(minorFaults() - faults) / double(state.iterations()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SealedRelayReply(benchmark::State& state) { relayReply(state, true); }
BENCHMARK(BM_SealedRelayReply)->Arg(1024)->Arg(64 * 1024);

void BM_PlainRelayReply(benchmark::State& state) { relayReply(state, false); }
BENCHMARK(BM_PlainRelayReply)->Arg(1024)->Arg(64 * 1024);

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
