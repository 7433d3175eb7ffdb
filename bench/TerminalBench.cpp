// Shell and port-scan benchmarks.
//
//   TerminalBench [benchmark flags]
//
// - ShellOutputMarkerScan, ShellOutputDecodeAndScan: output handling of a
//   shell session in bytes per second (target: 1 GB/s and more).
// - EchoRoundTrip: a command's echo to its prompt-ready signal through a real
//   zsh; the "p50_us" counter is the median (target: below 2 ms).
// - ListeningPortScan beside SsListeningPorts: the scan from the socket
//   tables and `ss -ltnpH` on the same machine with about 300 processes
//   running (target: no slower than ss); ListeningPortScanWithLsof is the
//   fallback where the tables cannot be read.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/core/ChildRunner.hpp"
#include "daemon/terminal/ListeningPortScanner.hpp"
#include "daemon/sessions/TerminalSession.hpp"
#include "daemon/sessions/Utf8StreamDecoder.hpp"
#include "platform/BeastHttpClient.hpp"
#include "platform/linux/FifoPrivateInput.hpp"
#include "platform/linux/LinuxProcessControl.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "platform/linux/ProcListeningSocketTable.hpp"
#include "support/TempFolder.hpp"

namespace {

namespace asio = boost::asio;
using namespace bexil;
using namespace bexil::terminal;
using SteadyClock = std::chrono::steady_clock;

// An io_context run by a thread of its own for the duration of a benchmark.
struct Runner {
    // Declaration order matters: the thread starts in its own initializer and runs io at once, so
    // io and the work guard must already be built. Without the guard, run() would return
    // immediately on a context that has nothing queued.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Runner() {
        // Dropping the guard alone would let run() go on until its last pending operation ended.
        // stop() makes it return without waiting for those, and the join must come before io is
        // destroyed under the thread.
        work.reset();
        io.stop();
        thread.join();
    }
};

struct Shell {
    explicit Shell(asio::any_io_executor executor) {
        // Starts from the real environment and then redirects it to an empty folder. zsh reads the
        // user's startup files from ZDOTDIR, so a personal .zshrc can neither slow the shell nor
        // change its prompt here.
        HostEnvironment host = HostEnvironment::current();
        host.homeDirectory = home.path().string();
        host.variables["HOME"] = home.path().string();
        host.variables["ZDOTDIR"] = home.path().string();
        session = TerminalSession::create("bench", std::nullopt,
                                          TerminalSession::Services{launcher, inputs, host, std::move(executor)});
    }
    ~Shell() { session->terminate(); }

    // Members are destroyed in reverse order, so the session handle is released before the
    // launcher and inputs it was created with, and the temporary folders go last.
    testing::TempFolder home{"bexil-bench-home"};
    testing::TempFolder inputBase{"bexil-bench-inputs"};
    PosixProcessLauncher launcher;
    FifoPrivateInputFactory inputs{inputBase.path().string()};
    std::shared_ptr<TerminalSession> session;
};

// Build output: text lines with an occasional record separator that starts
// no marker, and non-ASCII text.
std::string outputChunk(std::size_t size) {
    const std::string line =
        "  \xE2\x9E\x9C  Local:   http://localhost:5173/ \xC3\xA9\xE2\x82\xAC compiled in 312 ms\n";
    std::string chunk;
    // Stops short of the requested size and always on a whole line, so no UTF-8 sequence is cut at
    // the end. Callers therefore count chunk.size(), not the size they asked for.
    while (chunk.size() + line.size() + 1 < size) {
        chunk += line;
        // The remainder falls below a line's length just after a line reaches or crosses a
        // 4096-byte boundary, which gives about one separator per 4 KiB. Lines are 64 bytes, so a
        // 64 KiB request yields 1,023 lines and 15 separators, 65,487 bytes in all.
        if (chunk.size() % 4096 < line.size()) chunk += '\x1E';
    }
    return chunk;
}

void ShellOutputMarkerScan(benchmark::State& state) {
    asio::io_context idle;  // never run: the benchmark thread is the reader
    Shell shell(idle.get_executor());
    std::size_t seen = 0;
    shell.session->setOnPacedOutput([&](std::string_view text, SendReceipt) { seen += text.size(); });
    const std::string chunk = outputChunk(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) shell.session->handleOutput(chunk);
    benchmark::DoNotOptimize(seen);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(ShellOutputMarkerScan)->Arg(4096)->Arg(64 * 1024);

void ShellOutputDecodeAndScan(benchmark::State& state) {
    asio::io_context idle;
    Shell shell(idle.get_executor());
    std::size_t seen = 0;
    shell.session->setOnPacedOutput([&](std::string_view text, SendReceipt) { seen += text.size(); });
    const std::string chunk = outputChunk(static_cast<std::size_t>(state.range(0)));
    Utf8StreamDecoder decoder;
    std::string decoded;
    for (auto _ : state) {
        // In practice clear() keeps the capacity, so later iterations decode into memory that is
        // already allocated.
        decoded.clear();
        decoder.decode(chunk, decoded);
        shell.session->handleOutput(decoded);
    }
    benchmark::DoNotOptimize(seen);
    // Counts the raw input bytes rather than the decoded ones, so the rate compares directly with
    // ShellOutputMarkerScan at the same argument.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(ShellOutputDecodeAndScan)->Arg(64 * 1024);

void EchoRoundTrip(benchmark::State& state) {
    Runner runner;
    Shell shell(runner.io.get_executor());
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t prompts = 0;
    // Runs on the runner's thread while the benchmark thread waits, so the count changes under the
    // mutex.
    shell.session->setOnPromptReady([&] {
        std::lock_guard lock(mutex);
        ++prompts;
        changed.notify_all();
    });
    auto roundTrip = [&] {
        std::unique_lock lock(mutex);
        // The target is fixed before the command is sent. With 3 prompts seen it is 4, and a
        // prompt that arrives before the wait begins already satisfies the predicate instead of
        // being missed.
        auto target = prompts + 1;
        // The lock is released around send() so that the prompt callback can take the mutex
        // meanwhile.
        lock.unlock();
        shell.session->send("echo x");
        lock.lock();
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return prompts >= target; });
    };
    // An untimed first trip keeps the shell's start-up out of the samples and ends the benchmark
    // early if no signal comes within five seconds.
    if (!roundTrip()) {
        state.SkipWithError("the shell gave no prompt-ready signal");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = SteadyClock::now();
        if (!roundTrip()) {
            state.SkipWithError("a round trip timed out");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    }
    // With no samples the percentile lookups below would index an empty vector.
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // Integer division keeps the index in range: 200 samples give 198, a single sample gives 0.
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(EchoRoundTrip)->Unit(benchmark::kMicrosecond);

// About 300 processes on the machine, and a few listeners among them.
struct BusyMachine {
    BusyMachine() {
        std::size_t running = 0;
        // Entries of /proc whose names start with a digit are processes. If 180 are running, the
        // loop below starts 120 sleepers; at 300 or more it starts none.
        for (auto& e : std::filesystem::directory_iterator("/proc"))
            if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++running;
        for (std::size_t i = running; i < 300; ++i) {
            ProcessCommand command;
            command.executable = "/bin/sleep";
            command.arguments = {"600"};
            command.stdinMode = command.stdoutMode = command.stderrMode = StdioMode::null;
            sleepers.push_back(launcher.launch(command, runner.io.get_executor(), {}));
        }
        // Port 0 lets the kernel choose a free port for each listener, so they cannot clash with
        // services already on the machine.
        for (int i = 0; i < 5; ++i)
            listeners.emplace_back(runner.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    // Without the kill, the sleepers could outlive the benchmark by up to ten minutes.
    ~BusyMachine() {
        for (auto& s : sleepers) s->signal(ProcessSignal::kill);
    }

    // Declared first and so destroyed last: the acceptors are bound to its io_context and must
    // close before it goes.
    Runner runner;
    PosixProcessLauncher launcher;
    std::vector<std::shared_ptr<ChildProcess>> sleepers;
    std::vector<asio::ip::tcp::acceptor> listeners;
};

BusyMachine& busyMachine() {
    // Built on the first call and shared by the port benchmarks until the program exits. Callers
    // fetch it before their timed loop, so starting the processes is not measured.
    static BusyMachine machine;
    return machine;
}

void scanPorts(benchmark::State& state, const ListeningSocketTable* table) {
    auto& machine = busyMachine();
    SystemClock clock;
    LinuxProcessControl processes;
    BeastHttpClient http(machine.runner.io.get_executor());
    ListeningPortScanner scanner(machine.launcher, clock, processes, http, ToolPaths{}, table);
    std::size_t found = 0;
    for (auto _ : state) {
        // The scan runs on the machine's runner thread while this thread blocks in get(), which
        // keeps the local scanner, clock and client alive until it ends and rethrows any exception
        // from it.
        auto ports = asio::co_spawn(machine.runner.io, scanner.scanAllListeningPorts(), asio::use_future).get();
        found = ports.size();
    }
    state.counters["ports"] = static_cast<double>(found);
}

void ListeningPortScan(benchmark::State& state) {
    ProcListeningSocketTable table;
    scanPorts(state, &table);
}
BENCHMARK(ListeningPortScan)->Unit(benchmark::kMillisecond);

void ListeningPortScanWithLsof(benchmark::State& state) { scanPorts(state, nullptr); }
BENCHMARK(ListeningPortScanWithLsof)->Unit(benchmark::kMillisecond);

void SsListeningPorts(benchmark::State& state) {
    auto& machine = busyMachine();
    for (auto _ : state) {
        ProcessCommand command;
        command.executable = "/usr/bin/ss";
        command.arguments = {"-ltnpH"};
        command.stdinMode = StdioMode::null;
        // Goes through the same runner and launcher as the scans, so both sides pay the same
        // hand-over between threads.
        auto run = asio::co_spawn(machine.runner.io, runChild(machine.launcher, command), asio::use_future).get();
        benchmark::DoNotOptimize(run.output);
    }
}
BENCHMARK(SsListeningPorts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
