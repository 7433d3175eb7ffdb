// What one request costs the daemon as a phone sends it: `bexil --headless`
// against the stand-in, one phone, one request at a time, 100 a second.
// For each road it counts the daemon's thread switches (voluntary and not,
// summed over all its threads from /proc/<pid>/task/*/status) and its CPU
// time (the scheduler's own count, /proc/<pid>/task/*/schedstat) per round
// trip, with what the daemon spends idle over the same time subtracted,
// beside the round trip's p50 and p99:
//   lan_plain    a plain "ping" on the LAN, answered by the connection
//   lan_sealed   a 1 KiB "ping" sealed with the phone's LAN key
//   relay_plain  a plain "ping" through the stand-in relay; its answer is
//                sealed, as everything the relay phone is sent
//   relay_sealed the sealed 1 KiB "ping" through the relay
// The roads (and, with a baseline, the two daemons) take turns request by
// request, so the machine's load falls on all of them alike; each request's
// window runs from just before it is sent to a settled daemon after it.
// Targets: lan_plain <= 2.5 switches; lan_sealed <= 1.5x lan_plain's CPU
// and at most one switch more; relay_sealed within 1.5x lan_sealed.
//
//   PhoneRequestBench [benchmark flags]      build the release preset first
//   BEXIL_BENCH_PROGRAM=<bexil>              another build of the program
//   BEXIL_BENCH_BASELINE=<bexil>             a second daemon measured by
//                                            turns with the first, side by side
//   BEXIL_BENCH_REQUESTS=<n>                 round trips per road and round (300)
//   BEXIL_BENCH_ROADS=<road,...>             only these roads, to profile one
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "shared/crypto/E2ECrypto.hpp"
#include "support/DaemonHarness.hpp"
#include "Pacing.hpp"
#include "support/HeadlessDaemon.hpp"

namespace {

using namespace std::chrono_literals;
using namespace bexil;
using testing::HeadlessDaemon;

using namespace bexil::bench;

// The daemon's threads' CPU time and switches so far.
struct Usage {
    std::uint64_t cpuNanos = 0;
    std::uint64_t switches = 0;
    // Of those, the ones where a thread was preempted rather than waiting:
    // on a busy machine a thread that wakes another often loses its CPU.
    std::uint64_t preempted = 0;
    std::size_t threads = 0;
};

Usage usageOf(int pid) {
    Usage usage;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return usage;
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string task = tasks + "/" + entry->d_name;
        std::ifstream schedstat(task + "/schedstat");
        std::uint64_t ran = 0;
        if (schedstat >> ran) usage.cpuNanos += ran;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            bool preempted = line.starts_with("nonvoluntary_ctxt_switches:");
            if (!preempted && !line.starts_with("voluntary_ctxt_switches:")) continue;
            auto count = std::stoull(line.substr(line.find(':') + 1));
            usage.switches += count;
            if (preempted) usage.preempted += count;
        }
        ++usage.threads;
    }
    ::closedir(dir);
    return usage;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    auto at = static_cast<std::size_t>(fraction * double(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// A ping whose payload pads the plain packet to one KiB.
WSPacket paddedPing() {
    static const std::size_t padding = 1024 - WSPacket(WSAction::ping, WSPacket::Payload{{"data", ""}}).encode().size();
    return WSPacket(WSAction::ping, WSPacket::Payload{{"data", std::string(padding, 'a')}});
}

enum Road { lanPlain, lanSealed, relayPlain, relaySealed, kRoads };
constexpr const char* kRoadNames[kRoads] = {"lan_plain", "lan_sealed", "relay_plain", "relay_sealed"};

// One daemon and its phones: a plain LAN phone, a LAN phone with its own
// end-to-end key, and a relay phone whose session is proven.
struct Subject {
    std::unique_ptr<HeadlessDaemon> daemon;
    std::unique_ptr<testing::TlsWsClient> lanPhone;
    std::unique_ptr<testing::TlsWsClient> sealedLanPhone;
    E2ECrypto lanKey;
    std::unique_ptr<HeadlessDaemon::RelayPhone> relayPhone;

    explicit Subject(const std::string& program) {
        daemon = std::make_unique<HeadlessDaemon>(HeadlessDaemon::Options{
            program, BEXIL_STANDIN_PROGRAM, {{"PATH", "/usr/bin:/bin"}}, {"--lan-address", "127.0.0.1"}});
        daemon->start();
        lanPhone = daemon->lanPhone();
        sealedLanPhone = std::make_unique<testing::TlsWsClient>();
        sealedLanPhone->connect("127.0.0.1", daemon->lanPort());
        auto answer = sealedLanPhone->authenticate(daemon->accessToken(), lanKey.publicKeyBase64());
        auto key = answer ? answer->value("e2ePublicKey") : std::nullopt;
        if (!key || !lanKey.deriveSharedSecret(*key)) throw std::runtime_error("the LAN phone got no key");
        relayPhone = daemon->relayPhone();
        // The proof is taken and the greeting is out before the first count.
        auto first = paddedPing();
        relayPhone->send(first);
        relayPhone->untilAnswer(first.id(), 20s);
        drain();
    }

    // What the phones were sent meanwhile (greetings, status).
    void drain() {
        while (lanPhone->read(50ms)) {}
        while (sealedLanPhone->read(50ms)) {}
        while (relayPhone->peer().next(50ms)) {}
    }

    // One round trip; false when no answer came.
    bool roundTrip(Road road) {
        switch (road) {
        case lanPlain: {
            WSPacket ping(WSAction::ping);
            return testing::request(*lanPhone, ping, 5s).has_value();
        }
        case lanSealed: {
            auto ping = paddedPing();
            sealedLanPhone->sendPacket(testing::DaemonHarness::seal(lanKey, ping));
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < deadline)
                if (auto answer = sealedLanPhone->readPacket(5s); answer && answer->id() == ping.id()) return true;
            return false;
        }
        case relayPlain: {
            WSPacket ping(WSAction::ping);
            relayPhone->peer().send(ping);
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < deadline) {
                auto answer = relayPhone->peer().nextPacket(5s);
                if (!answer) return false;
                if (answer->id() == ping.id()) return true;
            }
            return false;
        }
        case relaySealed: {
            auto ping = paddedPing();
            relayPhone->send(ping);
            auto answer = relayPhone->untilAnswer(ping.id(), 5s);
            return !answer.empty() && answer.back().id() == ping.id();
        }
        case kRoads: break;
        }
        return false;
    }
};

struct RoadFigures {
    double cpuMicros = 0;
    double switches = 0;
    double preempted = 0;
    double p50 = 0;
    double p99 = 0;
};

// What one daemon spends idle, per nanosecond, over a second just before.
struct IdleRate {
    double cpu = 0;
    double switches = 0;
    double preempted = 0;
};

IdleRate idleRate(int pid) {
    auto from = usageOf(pid);
    auto start = monotonicNanos();
    sleepUntil(start + 1'000'000'000);
    auto to = usageOf(pid);
    const double nanos = double(monotonicNanos() - start);
    return {double(to.cpuNanos - from.cpuNanos) / nanos, double(to.switches - from.switches) / nanos,
            double(to.preempted - from.preempted) / nanos};
}

// One road of one daemon over a round: what its requests cost, less what
// the daemon spends idle over as long.
struct Tally {
    double cpuNanos = 0;
    double switches = 0;
    double preempted = 0;
    std::vector<double> micros;

    void add(const Usage& from, const Usage& to, double windowNanos, const IdleRate& idle) {
        cpuNanos += double(to.cpuNanos - from.cpuNanos) - idle.cpu * windowNanos;
        switches += double(to.switches - from.switches) - idle.switches * windowNanos;
        preempted += double(to.preempted - from.preempted) - idle.preempted * windowNanos;
    }

    RoadFigures figures() const {
        RoadFigures figures;
        const double trips = double(micros.size());
        if (trips == 0) return figures;
        figures.cpuMicros = cpuNanos / 1e3 / trips;
        figures.switches = switches / trips;
        figures.preempted = preempted / trips;
        figures.p50 = percentile(micros, 0.50);
        figures.p99 = percentile(micros, 0.99);
        return figures;
    }
};

// One round: `requests` round trips on each of the given roads of each
// daemon, 100 a second, taking turns request by request so that whatever
// else the machine does falls on every road alike. A request's window runs
// from just before it is sent to a settled daemon after its answer.
std::vector<std::vector<RoadFigures>> measureRound(std::vector<std::unique_ptr<Subject>>& subjects,
                                                   const std::vector<Road>& roads, int requests, int round) {
    const std::int64_t interval = 10'000'000;
    const std::int64_t settle = 5'000'000;
    std::vector<IdleRate> idle;
    for (auto& subject : subjects) {
        subject->drain();
        idle.push_back(idleRate(subject->daemon->pid()));
    }
    std::vector<std::vector<Tally>> tallies(subjects.size(), std::vector<Tally>(kRoads));
    const std::size_t turns = subjects.size() * roads.size();
    const std::int64_t start = monotonicNanos();
    for (std::size_t slot = 0; slot < turns * std::size_t(requests) && !stopRequested; ++slot) {
        const std::size_t turn = (slot + std::size_t(round)) % turns;
        const std::size_t s = turn % subjects.size();
        const Road road = roads[turn / subjects.size()];
        auto& subject = *subjects[s];
        const int pid = subject.daemon->pid();
        const std::int64_t slotStart = start + std::int64_t(slot) * interval;
        sleepUntil(slotStart);
        auto windowStart = monotonicNanos();
        auto from = usageOf(pid);
        auto sent = monotonicNanos();
        if (!subject.roundTrip(road)) throw std::runtime_error(std::string("no answer on ") + kRoadNames[road]);
        auto answered = monotonicNanos();
        sleepUntil(std::max(answered, slotStart) + settle);
        auto to = usageOf(pid);
        auto& tally = tallies[s][road];
        tally.micros.push_back(double(answered - sent) / 1e3);
        tally.add(from, to, double(monotonicNanos() - windowStart), idle[s]);
    }
    std::vector<std::vector<RoadFigures>> figures(subjects.size(), std::vector<RoadFigures>(kRoads));
    for (std::size_t s = 0; s < subjects.size(); ++s)
        for (auto road : roads) figures[s][road] = tallies[s][road].figures();
    return figures;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

void phoneRequests(benchmark::State& state) {
    const char* program = std::getenv("BEXIL_BENCH_PROGRAM");
    const char* baseline = std::getenv("BEXIL_BENCH_BASELINE");
    const char* count = std::getenv("BEXIL_BENCH_REQUESTS");
    const int requests = count ? std::max(10, std::atoi(count)) : 300;
    const int rounds = int(state.range(0));
    const char* only = std::getenv("BEXIL_BENCH_ROADS");
    auto measured = [&](Road road) {
        if (!only) return true;
        std::string roads = std::string(",") + only + ",";
        return roads.find(std::string(",") + kRoadNames[road] + ",") != std::string::npos;
    };

    std::vector<std::unique_ptr<Subject>> subjects;
    std::vector<std::string> labels;
    subjects.push_back(std::make_unique<Subject>(program ? program : BEXIL_PROGRAM));
    labels.push_back("ours");
    if (baseline) {
        subjects.push_back(std::make_unique<Subject>(baseline));
        labels.push_back("base");
    }

    std::vector<Road> roads;
    for (int road = 0; road < kRoads; ++road)
        if (measured(Road(road))) roads.push_back(Road(road));

    // Every figure of every round, for the ranges.
    std::vector<std::vector<std::vector<RoadFigures>>> all(subjects.size(),
                                                           std::vector<std::vector<RoadFigures>>(kRoads));
    for (auto _ : state) {
        for (int round = 0; round < rounds && !stopRequested; ++round) {
            std::fprintf(stderr, "round %d, load %.1f\n", round + 1, loadAverage());
            auto figures = measureRound(subjects, roads, requests, round);
            if (stopRequested) break;
            for (std::size_t s = 0; s < subjects.size(); ++s) {
                for (auto road : roads) {
                    const auto& got = figures[s][road];
                    all[s][road].push_back(got);
                    std::fprintf(stderr,
                                 "  %-4s %-12s %7.1f us CPU %5.2f switches (%4.2f preempted)  p50 %6.0f us  p99 %6.0f "
                                 "us\n",
                                 labels[s].c_str(), kRoadNames[road], got.cpuMicros, got.switches, got.preempted,
                                 got.p50, got.p99);
                }
            }
        }
        state.SetIterationTime(1);
    }
    if (stopRequested) {
        state.SkipWithError("stopped by a signal");
        return;
    }
    // Per road: the lowest and highest of the rounds' figures.
    for (std::size_t s = 0; s < subjects.size(); ++s) {
        for (int road = 0; road < kRoads; ++road) {
            const auto& figures = all[s][std::size_t(road)];
            if (figures.empty()) continue;
            auto range = [&](auto member, const char* what) {
                auto [low, high] =
                    std::minmax_element(figures.begin(), figures.end(),
                                        [&](const auto& a, const auto& b) { return a.*member < b.*member; });
                std::string name = labels[s] + "_" + kRoadNames[road] + "_" + what;
                state.counters[name + "_min"] = (*low).*member;
                state.counters[name + "_max"] = (*high).*member;
            };
            range(&RoadFigures::switches, "switches");
            range(&RoadFigures::preempted, "preempted");
            range(&RoadFigures::cpuMicros, "cpu_us");
            range(&RoadFigures::p50, "p50_us");
            range(&RoadFigures::p99, "p99_us");
        }
    }
    state.counters["load"] = loadAverage();
    state.counters["daemon_threads"] = double(usageOf(subjects.front()->daemon->pid()).threads);
}

void PhoneRequests(benchmark::State& state) {
    // An exception out of a benchmark ends the process without unwinding.
    try {
        phoneRequests(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(PhoneRequests)->ArgName("rounds")->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
