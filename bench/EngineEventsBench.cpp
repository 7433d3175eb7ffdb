// Agent output from a CLI's standard output to the phone's socket, as a user
// runs it: `bexil --headless` against the stand-in, a LAN phone over TLS that
// starts ten Claude sessions with "engine:create", and a fake `claude` at
// ~/.local/bin/claude (this very program, linked there) that writes 1,000
// assistant lines a second into each. Every line carries its sequence number
// and the monotonic time of its write, so the phone computes the latency of
// each "engine:output" it reads, checks each session's order, and samples the
// daemon's CPU time from /proc over the stream.
// Targets: p50 < 2 ms, p99 < 10 ms, order kept, daemon CPU <= 20 us an event.
//
//   EngineEventsBench [benchmark flags]   build the release preset first
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "Pacing.hpp"
#include "support/HeadlessDaemon.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace bexil;

constexpr int kSessions = 10;
constexpr int kRate = 1000;
constexpr int kEventsPerSession = 3000;
constexpr std::string_view kMarker = "#bench ";

using namespace bexil::bench;

void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written <= 0) std::exit(1);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The fake CLI: each user line "events=N rate=R start=T" makes it write N
// assistant lines, R a second from monotonic time T on, then a result; it
// ends when its standard input does.
int fakeClaude() {
    std::string line;
    while (std::getline(std::cin, line)) {
        boost::system::error_code ec;
        auto value = json::parse(line, ec);
        if (ec || !value.is_object()) continue;
        auto* type = value.as_object().if_contains("type");
        if (!type || *type != "user") continue;
        auto* content = value.as_object().if_contains("message");
        if (!content || !content->is_object() || !content->as_object().if_contains("content")) continue;
        auto* text = content->as_object().at("content").if_string();
        if (!text) continue;
        long long events = 0, rate = 1, start = 0;
        std::sscanf(text->c_str(), "events=%lld rate=%lld start=%lld", &events, &rate, &start);
        start = std::max<long long>(start, monotonicNanos());
        char out[256];
        for (long long i = 0; i < events; ++i) {
            sleepUntil(start + i * 1'000'000'000 / rate);
            int n =
                std::snprintf(out, sizeof out,
                              R"({"type":"assistant","message":{"content":[{"type":"text","text":"%.*s%lld %lld"}]}})"
                              "\n",
                              int(kMarker.size()), kMarker.data(), i, static_cast<long long>(monotonicNanos()));
            writeAll(std::string_view(out, static_cast<std::size_t>(n)));
        }
        writeAll(R"({"type":"result","result":"streamed"})"
                 "\n");
    }
    return 0;
}

// User plus system CPU time of the process so far.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    fields >> user >> system;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    auto at = static_cast<std::size_t>(fraction * double(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

struct SessionStream {
    long long nextSeq = 0;
    int received = 0;
    int outOfOrder = 0;
    bool complete = false;
};

void streamEngineOutput(benchmark::State& state) {
    // BEXIL_BENCH_PROGRAM runs another build of `bexil`, for a side-by-side run.
    const char* program = std::getenv("BEXIL_BENCH_PROGRAM");
    // The LAN address the daemon registers is given, so no private IPv4 is
    // needed; the phone connects on loopback either way.
    testing::HeadlessDaemon daemon({program ? program : BEXIL_PROGRAM,
                                    BEXIL_STANDIN_PROGRAM,
                                    {{"PATH", "/usr/bin:/bin"}},
                                    {"--lan-address", "127.0.0.1"}});
    auto claude = daemon.home() / ".local/bin/claude";
    fs::create_directories(claude.parent_path());
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), claude);
    fs::create_directories(daemon.home() / "project");
    daemon.start();
    auto phone = daemon.lanPhone();

    for (auto _ : state) {
        const auto lead = 2s;
        const std::int64_t start = monotonicNanos() + std::chrono::nanoseconds(lead).count();
        const std::string prompt = "events=" + std::to_string(kEventsPerSession) + " rate=" + std::to_string(kRate) +
                                   " start=" + std::to_string(start);
        std::map<std::string, int> createIds;
        for (int i = 0; i < kSessions; ++i) {
            WSPacket create(WSAction::engineCreate, WSPacket::Payload{{"path", "~/project"},
                                                                      {"engineType", "claude"},
                                                                      {"permissionMode", "dangerous"},
                                                                      {"message", prompt}});
            createIds.emplace(create.id(), i);
            phone->sendPacket(create);
        }

        std::map<std::string, SessionStream> streams;
        std::vector<double> latencies;
        latencies.reserve(kSessions * kEventsPerSession);
        int created = 0, completed = 0;
        double cpuAtFirst = 0, cpuAtLast = 0;
        std::int64_t firstAt = 0, lastAt = 0;
        const auto deadline = std::chrono::steady_clock::now() + lead + 1s * kEventsPerSession / kRate + 20s;
        while (!stopRequested && completed < kSessions && std::chrono::steady_clock::now() < deadline) {
            auto message = phone->read(1s);
            if (!message) continue;
            const std::int64_t arrived = monotonicNanos();
            if (message->binary) continue;
            auto packet = WSPacket::decode(message->data);
            auto session = std::string(packet.value("sessionId").value_or(""));
            if (packet.action() == WSAction::engineCreate && createIds.count(packet.id())) {
                streams[session];
                ++created;
            } else if (packet.action() == WSAction::engineOutput) {
                auto output = packet.value("output").value_or("");
                if (output.substr(0, kMarker.size()) != kMarker) continue;
                long long seq = -1, wrote = 0;
                std::sscanf(std::string(output.substr(kMarker.size())).c_str(), "%lld %lld", &seq, &wrote);
                if (firstAt == 0) {
                    firstAt = arrived;
                    cpuAtFirst = cpuSeconds(daemon.pid());
                }
                lastAt = arrived;
                latencies.push_back(double(arrived - wrote) / 1e6);
                auto& stream = streams[session];
                if (seq != stream.nextSeq) ++stream.outOfOrder;
                stream.nextSeq = seq + 1;
                ++stream.received;
            } else if (packet.action() == WSAction::engineComplete) {
                auto& stream = streams[session];
                if (!stream.complete) ++completed;
                stream.complete = true;
                cpuAtLast = cpuSeconds(daemon.pid());
            }
        }
        if (stopRequested) {
            state.SkipWithError("stopped by a signal");
            return;
        }
        state.SetIterationTime(double(lastAt - firstAt) / 1e9);

        int received = 0, outOfOrder = 0;
        for (auto& [id, stream] : streams) {
            received += stream.received;
            outOfOrder += stream.outOfOrder;
        }
        const double streamSeconds = double(lastAt - firstAt) / 1e9;
        state.counters["sessions"] = created;
        state.counters["received"] = received;
        state.counters["expected"] = kSessions * kEventsPerSession;
        state.counters["out_of_order"] = outOfOrder;
        state.counters["p50_ms"] = percentile(latencies, 0.50);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        state.counters["max_ms"] = percentile(latencies, 1.0);
        state.counters["daemon_cores"] = streamSeconds > 0 ? (cpuAtLast - cpuAtFirst) / streamSeconds : 0;
        state.counters["daemon_us_per_event"] = received > 0 ? (cpuAtLast - cpuAtFirst) * 1e6 / received : 0;
        if (created != kSessions || received != kSessions * kEventsPerSession || outOfOrder != 0)
            state.SkipWithError(("lost or reordered events; daemon log:\n" + daemon.logs()).c_str());

        for (auto& [id, stream] : streams)
            testing::request(
                *phone, WSPacket(WSAction::engineClose, WSPacket::Payload{{"sessionId", id}, {"engineType", "claude"}}),
                10s);
    }
}
void EngineOutputToPhone(benchmark::State& state) {
    // An exception out of a benchmark ends the process without unwinding.
    try {
        streamEngineOutput(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(EngineOutputToPhone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (fs::path(argv[0]).filename() == "claude") return fakeClaude();
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
