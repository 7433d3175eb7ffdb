// Parsing costs on the agent output paths: one Claude stream-JSON event,
// escape removal over CLI output, and the tool-activity check every output
// line gets on the main actor.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/agents/ClaudeCodeSession.hpp"
#include "daemon/agents/EscapeSequences.hpp"
#include "platform/LineFramer.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "shared/protocol/AgentToolType.hpp"

namespace {

using namespace bexil;
using namespace bexil::agents;

// An assistant event of about 1 KB: usage, a text block and a tool call.
std::string typicalAssistantLine() {
    std::string text;
    while (text.size() < 600) text += "I'll look at the failing test and check the fixture setup first. ";
    return R"({"type":"assistant","message":{"id":"msg_01XyZ","type":"message","role":"assistant",)"
           R"("model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":")" +
           text +
           R"("},{"type":"tool_use","id":"toolu_01AbC","name":"Bash","input":{"command":"ctest --output-on-failure -R Fixture","description":"Run the fixture tests"}}],)"
           R"("stop_reason":null,"usage":{"input_tokens":1843,"cache_creation_input_tokens":512,)"
           R"("cache_read_input_tokens":20412,"output_tokens":211,"service_tier":"standard"}},)"
           R"("parent_tool_use_id":null,"session_id":"2f0c6d3e-8d8b-4c3e-9a51-6f1f0a3b7c21"})";
}

struct ClaudeFixture {
    boost::asio::io_context io;
    PosixProcessLauncher launcher;
    std::shared_ptr<ClaudeCodeSession> session;
    std::size_t outputs = 0;

    ClaudeFixture() {
        session = ClaudeCodeSession::create("BENCH", "/tmp", std::nullopt, PermissionMode::safe,
                                            ClaudeCodeSession::Dependencies{io.get_executor(), launcher, {}});
        auto setup = [this]() -> boost::asio::awaitable<void> {
            co_await session->setCallbacks([this](const std::string&) { ++outputs; }, [](const std::string&) {});
            co_await session->setStatusUpdateHandler(
                [](const std::string&, std::int64_t, std::int64_t, std::int64_t) {});
        };
        boost::asio::co_spawn(io, setup(), boost::asio::detached);
        io.run();
    }
};

void BM_ClaudeStreamJsonLine(benchmark::State& state) {
    ClaudeFixture f;
    std::string chunk = typicalAssistantLine() + "\n";
    for (auto _ : state) f.session->processOutput(chunk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
    state.counters["line_bytes"] = static_cast<double>(chunk.size());
    benchmark::DoNotOptimize(f.outputs);
}
BENCHMARK(BM_ClaudeStreamJsonLine);

std::string colouredOutput(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes)
        out +=
            "\x1b[1;32m✔\x1b[0m src/daemon/agents/ClaudeCodeSession.cpp \x1b[2m(12 ms)\x1b[0m\n"
            "\x1b]0;building\x07  compiling target bexil_daemon with ninja, 48 of 312 steps done\n";
    return out;
}

void BM_EscapeRemoval(benchmark::State& state) {
    std::string input = colouredOutput(1 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(removeEscapeSequences(input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_EscapeRemoval);

void BM_EscapeRemovalPlainText(benchmark::State& state) {
    std::string input(1 << 20, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(removeEscapeSequences(input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_EscapeRemovalPlainText);

void BM_FiveMegabyteLineIn4KChunks(benchmark::State& state) {
    std::string chunk(4096, 'x');
    const std::size_t total = 5 * 1024 * 1024;
    for (auto _ : state) {
        LineFramer framer;
        std::size_t lines = 0;
        auto onLine = [&](std::string_view) { ++lines; };
        for (std::size_t sent = 0; sent < total; sent += chunk.size()) framer.append(chunk, onLine);
        framer.append("\n", onLine);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_FiveMegabyteLineIn4KChunks);

// A 4,000-character answer line that names no tool, plain and behind the
// marker a Codex message carries: the two should cost alike.
void BM_ActivityTextOfAnAnswerLine(benchmark::State& state) {
    std::string line = state.range(0) ? "\xF0\x9F\x93\x8B " : "";
    line += std::string(4000, 'y');
    for (auto _ : state) benchmark::DoNotOptimize(fromActivityText(line));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ActivityTextOfAnAnswerLine)->ArgName("marked")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
