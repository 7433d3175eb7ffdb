#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "daemon/agents/CodexSentenceSplitter.hpp"

namespace {

// Deltas shaped like a streamed agent message: a few words each, with
// sentence ends, abbreviations, numbers and line breaks among them.
std::vector<std::string> makeDeltas(std::size_t count) {
    const char* words[] = {"The ",   "build ",      "passes. ", "Next ",       "I ",     "checked ", "e.g. ", "3.5 ",
                           "files ", "in `src/`. ", "Then\n",   "\"quoted\" ", "text. ", "[link] ",  "é ",    "ok"};
    std::vector<std::string> deltas;
    deltas.reserve(count);
    for (std::size_t i = 0; i < count; ++i) deltas.emplace_back(words[i % std::size(words)]);
    return deltas;
}

void TenThousandDeltas(benchmark::State& state) {
    auto deltas = makeDeltas(10'000);
    std::size_t pieces = 0;
    for (auto _ : state) {
        bexil::agents::CodexSentenceSplitter splitter;
        for (auto& delta : deltas) splitter.append(delta, [&](std::string_view) { ++pieces; });
        benchmark::DoNotOptimize(splitter.takeRest());
    }
    benchmark::DoNotOptimize(pieces);
}
BENCHMARK(TenThousandDeltas)->Unit(benchmark::kMillisecond);

// One long message without a single break: every delta must not rescan what
// came before.
void TenThousandDeltasWithoutBreaks(benchmark::State& state) {
    std::vector<std::string> deltas(10'000, "word ");
    for (auto _ : state) {
        bexil::agents::CodexSentenceSplitter splitter;
        for (auto& delta : deltas) splitter.append(delta, [](std::string_view) {});
        benchmark::DoNotOptimize(splitter.takeRest());
    }
}
BENCHMARK(TenThousandDeltasWithoutBreaks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
