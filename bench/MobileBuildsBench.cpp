// The mobile builds' hot paths: xcodebuild's log through the parser
// (target: at least 1M lines/s), setting up the source watcher over a large
// tree (target: under 1 s for 20,000 folders), and a saved Swift file
// reaching the phone as a reload notice (target: 0.5 ± 0.1 s).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "daemon/mobile/BuildLogParser.hpp"
#include "daemon/mobile/FileWatcher.hpp"
#include "daemon/mobile/HotReloadService.hpp"
#include "platform/linux/InotifyFileEventSource.hpp"
#include "platform/linux/LinuxProcessControl.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"

namespace bexil::mobile {
namespace {

namespace fs = std::filesystem;

// A mix like a real incremental build: mostly command lines and notes, some
// compile steps, warnings and the closing lines.
std::string buildLog(int lines) {
    // Built once, on the first call, and shared by later ones. The ten entries hold one log line
    // each without its newline; the swift-frontend entry is three adjacent literals that join into
    // a single line.
    static const std::vector<std::string> kinds = {
        "    cd /Users/dev/App",
        "    export LANG=en_US.US-ASCII",
        "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/swift-frontend "
        "-frontend -c "
        "/Users/dev/App/Sources/View.swift -o /tmp/View.o",
        "CompileSwift normal arm64 /Users/dev/App/Sources/Views/HomeView.swift (in target 'App' from project 'App')",
        "SwiftCompile normal arm64 Compiling\\ Model.swift /Users/dev/App/Sources/Model.swift",
        "/Users/dev/App/Sources/Model.swift:12:9: warning: variable 'x' was never mutated",
        "Ld /Users/dev/Library/Developer/Xcode/DerivedData/App/Build/Products/Debug-iphonesimulator/App.app/App normal",
        "CodeSign /Users/dev/Library/Developer/Xcode/DerivedData/App/Build/Products/Debug-iphonesimulator/App.app",
        "note: Using codesigning identity override: -",
        "ProcessInfoPlistFile /Users/dev/App/Info.plist",
    };
    std::string out;
    // Cycles through the kinds in order, so a 10,000-line log holds each of the ten exactly 1,000
    // times and every run parses the same text.
    for (int i = 0; i < lines; ++i) out += kinds[static_cast<std::size_t>(i) % kinds.size()] + "\n";
    // The closing line comes on top of the requested count: buildLog(10'000) returns 10,001 lines,
    // which the caller must allow for when it counts them.
    return out + "** BUILD SUCCEEDED **\n";
}

void BM_BuildLogParser(benchmark::State& state) {
    constexpr int kLines = 10'000;
    // Built before the timed loop, so putting the text together doesn't count towards the parser's
    // speed.
    auto log = buildLog(kLines);
    std::vector<BuildProgress> reports;
    for (auto _ : state) {
        // A new parser per pass, so nothing left from the end of one log reaches the next. It must
        // outlive the whole chunk loop: the cuts fall at fixed byte offsets, so a chunk can end in
        // the middle of a line that the next one finishes.
        BuildLogParser parser;
        // clear() keeps the vector's capacity, so later passes mostly measure parsing and not the
        // growth of this buffer.
        reports.clear();
        // 64 KiB chunks, as the pipe delivers them.
        for (std::size_t at = 0; at < log.size(); at += 65536)
            parser.parseChunk(std::string_view(log).substr(at, 65536), reports);
        benchmark::DoNotOptimize(reports.data());
    }
    // Counts the closing line too, which makes the reported items per second the lines per second
    // that the target is given in.
    state.SetItemsProcessed(state.iterations() * (kLines + 1));
}
BENCHMARK(BM_BuildLogParser)->Unit(benchmark::kMillisecond);

void BM_WatcherSetUpOver20000Folders(benchmark::State& state) {
    // The tree is made once, outside the timed loop, and goes with the temporary folder at the
    // end. create_directories also makes the parents, so the 20,000 innermost folders come with
    // 400 + 20 above them.
    testing::TempFolder temp("bexil-bench-watch");
    // 20 × 20 × 50 folders below the project.
    for (int a = 0; a < 20; ++a)
        for (int b = 0; b < 20; ++b)
            for (int c = 0; c < 50; ++c)
                fs::create_directories(temp.path() / std::to_string(a) / std::to_string(b) / std::to_string(c));
    boost::asio::io_context io;
    SystemClock clock;
    InotifyFileEventSource events(clock);
    for (auto _ : state) {
        // A new watcher per iteration, so each start has the whole tree to set up again. The
        // callback does nothing, as no file changes here.
        auto watcher = FileWatcher::create(clock, events, io.get_executor(),
                                           [](std::string) -> boost::asio::awaitable<void> { co_return; });
        testing::runAwaitable(io, watcher->start(temp.path().string()), std::chrono::seconds(30));
        // Stopping is inside the timed body as well, so the reported time is that of a start and a
        // stop together. It also ends this watcher before the next iteration starts another on the
        // same event source.
        testing::runAwaitable(io, watcher->stop(), std::chrono::seconds(30));
    }
}
// With a fixed count the library doesn't call the function again to find a suitable number of
// iterations, which would build the 20,000 folders each time.
BENCHMARK(BM_WatcherSetUpOver20000Folders)->Unit(benchmark::kMillisecond)->Iterations(3);

// A running hot reload session against the fake xcrun; each iteration saves
// a Swift file and times it until "hotreload:status" "compiling" is sent.
void BM_SaveToReloadNotice(benchmark::State& state) {
    testing::TempFolder temp("bexil-bench-reload");
    auto project = temp.path() / "project";
    fs::create_directories(project / "App.xcodeproj");
    fs::create_directories(temp.path() / "cache");
    fs::copy_file(fs::path(BEXIL_SOURCE_DIR) / "tests/support/fake-mobile/fake_xcrun.py", temp.path() / "xcrun");
    // The stream is a temporary, destroyed at the end of the statement, so the scenario is flushed
    // and closed before the session starts.
    std::ofstream(temp.path() / "scenario.json") << R"({"builds":[{"stdout":["** BUILD SUCCEEDED **"]}]})";

    boost::asio::io_context io;
    SystemClock clock;
    PosixProcessLauncher launcher;
    LinuxProcessControl control;
    InotifyFileEventSource events(clock);
    HostEnvironment host;
    // Replaces the variables as a whole: the session is given just this PATH and the path of the
    // scenario written above.
    host.variables = {{"PATH", "/usr/bin:/bin"}, {"BEXIL_MOBILE_SCENARIO", (temp.path() / "scenario.json").string()}};
    host.homeDirectory = temp.path().string();
    ToolPaths paths;
    paths.xcrun = (temp.path() / "xcrun").string();
    MobileTools tools{launcher,          clock,   events, host, paths, (temp.path() / "cache").string(),
                      io.get_executor(), &control};

    // Set by the packet callback below and polled by the two waits in the loop.
    std::atomic<bool> compiling = false, watching = false;
    auto service =
        HotReloadService::create(tools,
                                 [&](WSPacket packet, std::string) -> boost::asio::awaitable<void> {
                                     auto status = packet.value("status");
                                     if (packet.action() == WSAction::hotReloadStatus && status == "compiling")
                                         compiling = true;
                                     if (packet.action() == WSAction::hotReloadStatus && status == "watching")
                                         watching = true;
                                     co_return;
                                 },
                                 {});
    testing::runAwaitable(io, service->startSession("bench", "REQ", project.string(), "App", "SIM", "Debug"),
                          std::chrono::seconds(30));
    int n = 0;
    for (auto _ : state) {
        // Both flags are cleared before the save. Otherwise a notice left from the session's start
        // or the previous save would end the waits at once.
        compiling = watching = false;
        auto saved = std::chrono::steady_clock::now();
        // The rising number gives each save new content ("let v = 1", then "let v = 2"). The
        // temporary stream closes the file within this statement, and the clock is already
        // running, so the write is part of the measured time.
        std::ofstream(project / "View.swift") << "let v = " << ++n << "\n";
        testing::runUntil(
            io, [&] { return compiling.load(); }, std::chrono::seconds(5));
        // Taken before the wait for "watching", so the rest of the reload stays out of the figure.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - saved).count());
        // Lets the session return to watching first, so that the next save isn't made while this
        // reload is still under way.
        testing::runUntil(
            io, [&] { return watching.load(); }, std::chrono::seconds(10));
    }
}
// Manual time makes the library report what SetIterationTime was given and not the length of the
// whole loop body.
BENCHMARK(BM_SaveToReloadNotice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace bexil::mobile

BENCHMARK_MAIN();
