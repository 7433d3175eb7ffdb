/*
 * Times one poll of the transcript watcher over a large, unchanged tree in a temporary home. The
 * setup writes the files and ages most of them, then builds the watcher with a manual clock and an
 * in-memory keychain and awaits its start. Only after that does the timed loop poll, with each
 * coroutine driven to its end on the benchmark's own thread.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "daemon/orchestration/ClaudeTranscriptWatcher.hpp"
#include "platform/BeastHttpClient.hpp"
#include "support/MemoryKeychain.hpp"
#include "support/ManualClock.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bexil;

// 5,000 transcripts in 50 project folders, 100 of them written within the
// last day, none changed since the watcher started: a poll walks them all
// and opens the recent ones only to find nothing new.
void PollFiveThousandTranscripts(benchmark::State& state) {
    testing::TempFolder home("bexil-bench-home");
    auto projects = home / ".claude/projects";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (int i = 0; i < 5000; ++i) {
        auto file = projects / ("project-" + std::to_string(i % 50)) / ("session-" + std::to_string(i) + ".jsonl");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << R"({"type":"user","sessionId":"s","message":{"role":"user","content":"hello there"}})"
                            << "\n";
        // Ageing comes after the temporary stream has closed, since a later flush would renew the
        // time. Multiples of 50 stay recent: 5000 / 50 = 100 files, all in project-0 because the
        // same remainder names the folder.
        if (i % 50 != 0) fs::last_write_time(file, old);
    }

    boost::asio::io_context io;
    testing::ManualClock clock;
    MemoryKeychain keychain;
    BeastHttpClient http(io.get_executor());
    BackendClient::Config config;
    config.projectUrl = boost::urls::url(boost::urls::parse_uri("http://127.0.0.1:9").value());
    config.anonKey = "bench";
    BackendClient backend(config, keychain, http, clock, io.get_executor());
    orchestration::ContextStoreProxy proxy(backend, http);
    auto watcher =
        orchestration::ClaudeTranscriptWatcher::create(io.get_executor(), clock, proxy, home.path().string());
    testing::runAwaitable(io, watcher->start());

    for (auto _ : state) testing::runAwaitable(io, watcher->poll());
    watcher->stop();
    // Gives handlers left ready by stop() a chance to run while the objects above still exist;
    // unlike run(), poll() does not wait for more.
    io.poll();
}
BENCHMARK(PollFiveThousandTranscripts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
