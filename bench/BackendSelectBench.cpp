// A signed-in table select through our backend client against curl, both
// over keep-alive connections to the stand-in backend on loopback. Each
// reports the median time of one request.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "platform/BeastHttpClient.hpp"
#include "platform/Clock.hpp"
#include "support/MemoryKeychain.hpp"
#include "shared/account/BackendClient.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "support/standin/StandinBackend.hpp"

namespace {

using namespace bexil;

constexpr int kRequests = 300;

struct World {
    World() {
        backend.start();
        BackendClient::Config config;
        config.projectUrl = boost::urls::url(boost::urls::parse_uri(backend.baseUrl()).value());
        config.anonKey = backend.anonKey();
        client = std::make_unique<BackendClient>(config, keychain, http, clock, io.get_executor());
        backend.createUser("bench@example.com", "pw-123456");
        session = testing::runAwaitable(io, client->signIn("bench@example.com", "pw-123456"));
        testing::runAwaitable(io, client->insert("profiles", boost::json::object{{"id", uuidUpper(session.user.id)},
                                                                                 {"email", "bench@example.com"}}));
    }
    SelectQuery query() const {
        SelectQuery q;
        q.filters.push_back(Filter::eq("id", uuidUpper(session.user.id)));
        return q;
    }
    std::string url() const {
        return backend.baseUrl() + "/rest/v1/profiles?select=*&id=eq." + uuidUpper(session.user.id);
    }

    testing::StandinBackend backend;
    boost::asio::io_context io;
    SystemClock clock;
    MemoryKeychain keychain;
    BeastHttpClient http{io.get_executor()};
    std::unique_ptr<BackendClient> client;
    BackendSession session;
};

World& world() {
    static World w;
    return w;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_BackendClientSelect(benchmark::State& state) {
    auto& w = world();
    testing::runAwaitable(w.io, w.client->select("profiles", w.query()));  // warm: one connection kept
    std::vector<double> samples;
    for (auto _ : state) {
        samples.clear();
        for (int i = 0; i < kRequests; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto rows = testing::runAwaitable(w.io, w.client->select("profiles", w.query()));
            benchmark::DoNotOptimize(rows);
            samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        state.SetIterationTime(median(samples));
    }
    state.counters["median_us"] = median(samples) * 1e6;
}

// curl given the same URL kRequests times in one invocation reuses its
// connection; its own time_total of each transfer is the sample. The
// headers go through a private config file, not the command line.
void BM_CurlSelect(benchmark::State& state) {
    auto& w = world();
    testing::TempFolder temp("bexil-bench");
    auto config = temp / "curl.cfg";
    {
        std::ofstream out(config);
        out << "header = \"apikey: " << w.backend.anonKey() << "\"\n";
        out << "header = \"Authorization: Bearer " << w.session.accessToken << "\"\n";
        out << "header = \"Accept: application/json\"\n";
        out << "silent\nwrite-out = \"%{time_total}\\n\"\n";
        for (int i = 0; i < kRequests; ++i) out << "url = \"" << w.url() << "\"\noutput = \"/dev/null\"\n";
    }
    ::chmod(config.c_str(), 0600);
    std::vector<double> samples;
    for (auto _ : state) {
        samples.clear();
        std::string command = "curl --config '" + config.string() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("curl could not start");
            return;
        }
        double t;
        while (std::fscanf(pipe, "%lf", &t) == 1) samples.push_back(t);
        if (::pclose(pipe) != 0 || samples.size() != kRequests) {
            state.SkipWithError("curl failed");
            return;
        }
        state.SetIterationTime(median(samples));
    }
    state.counters["median_us"] = median(samples) * 1e6;
}

}  // namespace

BENCHMARK(BM_BackendClientSelect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_CurlSelect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK_MAIN();
