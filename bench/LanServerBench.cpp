// LAN server benchmarks.
//
//   LanServerBench [benchmark flags]     in-process: full handshakes, 100
//                                        concurrent handshakes, ping/pong
//   LanServerBench serve <tls-folder> [threads]
//                                        our server on an ephemeral loopback
//                                        port, printed on stdout; runs until
//                                        killed
//   LanServerBench load <port> [clients] [seconds] [threads]
//                                        the load client: authenticated TLS
//                                        clients doing "ping"/"pong" round
//                                        trips; prints one result line
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/core/TLSCertificateManager.hpp"
#include "daemon/core/WebSocketServer.hpp"
#include "platform/Clock.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kAuthText =
    R"({"id":"0F8E6B36-5C1B-4F37-9C9B-2A5D0C6E7F11","action":"auth","payload":{"token":"bench"},"timestamp":"2026-01-01T00:00:00Z"})";

std::string pingText(unsigned connection, std::uint64_t sequence) {
    char text[160];
    std::snprintf(text, sizeof text,
                  R"({"id":"%08X-0000-4000-8000-%012llX","action":"ping","timestamp":"2026-01-01T00:00:00Z"})",
                  connection, static_cast<unsigned long long>(sequence));
    return text;
}

asio::ssl::context& clientContext() {
    static asio::ssl::context context = [] {
        asio::ssl::context made(asio::ssl::context::tls_client);
        made.set_verify_mode(asio::ssl::verify_none);
        return made;
    }();
    return context;
}

// TCP, TLS 1.3, the WebSocket upgrade and "auth" up to "auth:success".
// Each client comes from a loopback address of its own, as phones do, so
// the server's per-address cap on waiting connections never bites.
asio::awaitable<std::unique_ptr<Ws>> openAuthenticated(std::uint16_t port, unsigned index) {
    auto executor = co_await asio::this_coro::executor;
    auto ws = std::make_unique<Ws>(executor, clientContext());
    auto& socket = beast::get_lowest_layer(*ws);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address("127.1.0." + std::to_string(1 + index % 250)), 0));
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await ws->async_handshake("localhost", "/", asio::use_awaitable);
    ws->text(true);
    co_await ws->async_write(asio::buffer(kAuthText), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws->async_read(buffer, asio::use_awaitable);
    std::string_view answer(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (answer.find("\"auth:success\"") == std::string_view::npos) throw std::runtime_error("auth refused");
    co_return ws;
}

struct LoadResult {
    std::uint64_t roundTrips = 0;
    double seconds = 0;
    std::vector<std::uint32_t> samplesNs;

    double perSecond() const { return seconds > 0 ? roundTrips / seconds : 0; }
    double percentileUs(double p) {
        if (samplesNs.empty()) return 0;
        std::size_t index = std::min(samplesNs.size() - 1, static_cast<std::size_t>(p * samplesNs.size()));
        std::nth_element(samplesNs.begin(), samplesNs.begin() + index, samplesNs.end());
        return samplesNs[index] / 1000.0;
    }
};

struct ConnectionStats {
    std::uint64_t roundTrips = 0;
    std::vector<std::uint32_t> samplesNs;
};

asio::awaitable<void> pingLoop(std::uint16_t port, unsigned index, SteadyClock::time_point measureFrom,
                               SteadyClock::time_point until, ConnectionStats& stats, std::atomic<int>& ready) {
    auto ws = co_await openAuthenticated(port, index);
    ready.fetch_add(1);
    beast::flat_buffer buffer;
    std::uint64_t sequence = 0;
    for (;;) {
        auto start = SteadyClock::now();
        if (start >= until) break;
        std::string text = pingText(index, sequence++);
        co_await ws->async_write(asio::buffer(text), asio::use_awaitable);
        co_await ws->async_read(buffer, asio::use_awaitable);
        buffer.consume(buffer.size());
        auto end = SteadyClock::now();
        if (start >= measureFrom) {
            stats.roundTrips += 1;
            stats.samplesNs.push_back(
                static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
        }
    }
    beast::error_code ec;
    beast::get_lowest_layer(*ws).close(ec);
}

// `clients` closed-loop clients spread over `threads` io_contexts: each sends
// a "ping", waits for its "pong", and sends the next one.
LoadResult runLoad(std::uint16_t port, unsigned clients, double seconds, unsigned threads) {
    constexpr auto kWarmUp = 500ms;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (unsigned t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
    std::vector<ConnectionStats> stats(clients);
    std::atomic<int> ready{0};
    auto begin = SteadyClock::now() + 200ms;
    auto measureFrom = begin + kWarmUp;
    auto until =
        measureFrom + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    for (unsigned i = 0; i < clients; ++i) {
        asio::co_spawn(*contexts[i % threads], pingLoop(port, i, measureFrom, until, stats[i], ready),
                       [](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                       });
    }
    std::vector<std::thread> workers;
    for (auto& context : contexts) workers.emplace_back([&context] { context->run(); });
    for (auto& worker : workers) worker.join();

    LoadResult result;
    result.seconds = seconds;
    for (auto& s : stats) {
        result.roundTrips += s.roundTrips;
        result.samplesNs.insert(result.samplesNs.end(), s.samplesNs.begin(), s.samplesNs.end());
    }
    return result;
}

// Our server laid out as the daemon lays it out: `threads` io_contexts, each
// run by one thread, the server on the first and its connections spread
// over all of them; with an instant token check.
class OurServer {
public:
    OurServer(const std::filesystem::path& tlsFolder, unsigned threads)
        : certificates_(std::make_shared<bexil::TLSCertificateManager>(tlsFolder, "bench")) {
        std::vector<asio::io_context::executor_type> executors;
        for (unsigned t = 0; t < std::max(1u, threads); ++t) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            work_.emplace_back(contexts_.back()->get_executor());
            executors.push_back(contexts_.back()->get_executor());
        }
        server_ = bexil::WebSocketServer::create(contexts_.front()->get_executor(), clock_, certificates_, nullptr, 0,
                                                 true, [](std::string) -> asio::awaitable<bool> { co_return true; });
        server_->spreadConnectionsOver(std::move(executors));
        for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { c->run(); });
        asio::co_spawn(*contexts_.front(), server_->start(), asio::use_future).get();
    }
    ~OurServer() {
        asio::co_spawn(*contexts_.front(), server_->stop(), asio::use_future).get();
        server_.reset();
        work_.clear();
        for (auto& thread : threads_) thread.join();
    }
    std::uint16_t port() const { return server_->port(); }

private:
    bexil::SystemClock clock_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<bexil::TLSCertificateManager> certificates_;
    std::shared_ptr<bexil::WebSocketServer> server_;
};

std::filesystem::path benchTlsFolder() {
    static std::filesystem::path folder = [] {
        std::random_device rd;
        auto path = std::filesystem::temp_directory_path() / ("bexil-bench-tls-" + std::to_string(rd()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

OurServer& sharedServer() {
    static OurServer server(benchTlsFolder(), 4);
    return server;
}

// ---- in-process benchmarks --------------------------------------------------

void BM_FullHandshake(benchmark::State& state) {
    auto port = sharedServer().port();
    asio::io_context io(1);
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = SteadyClock::now();
        auto future = asio::co_spawn(io, openAuthenticated(port, 0), asio::use_future);
        io.restart();
        io.run();
        auto ws = future.get();
        auto elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000);
        beast::error_code ec;
        beast::get_lowest_layer(*ws).close(ec);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_FullHandshake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

asio::awaitable<void> openAndKeep(std::uint16_t port, unsigned index, std::vector<std::unique_ptr<Ws>>& keep) {
    keep.push_back(co_await openAuthenticated(port, index));
}

void BM_HundredConcurrentHandshakes(benchmark::State& state) {
    auto port = sharedServer().port();
    for (auto _ : state) {
        std::vector<std::unique_ptr<asio::io_context>> contexts;
        for (int t = 0; t < 4; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
        std::vector<std::vector<std::unique_ptr<Ws>>> kept(4);
        auto start = SteadyClock::now();
        for (int i = 0; i < 100; ++i)
            asio::co_spawn(*contexts[i % 4], openAndKeep(port, static_cast<unsigned>(i), kept[i % 4]),
                           [](std::exception_ptr e) {
                               if (e) std::rethrow_exception(e);
                           });
        std::vector<std::thread> workers;
        for (auto& context : contexts) workers.emplace_back([&context] { context->run(); });
        for (auto& worker : workers) worker.join();
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
        std::size_t total = 0;
        for (auto& k : kept) total += k.size();
        if (total != 100) state.SkipWithError("not every handshake completed");
    }
}
BENCHMARK(BM_HundredConcurrentHandshakes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PingPong50Clients(benchmark::State& state) {
    auto port = sharedServer().port();
    for (auto _ : state) {
        auto result = runLoad(port, 50, 2.0, 4);
        state.SetIterationTime(result.seconds);
        state.counters["roundtrips_per_s"] = result.perSecond();
        state.counters["p50_us"] = result.percentileUs(0.50);
        state.counters["p99_us"] = result.percentileUs(0.99);
    }
}
BENCHMARK(BM_PingPong50Clients)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

int serve(int argc, char** argv) {
    if (argc < 3) return 2;
    unsigned threads = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 4;
    OurServer server(argv[2], threads);
    std::cout << server.port() << std::endl;
    for (;;) std::this_thread::sleep_for(1h);
}

int load(int argc, char** argv) {
    if (argc < 3) return 2;
    auto port = static_cast<std::uint16_t>(std::stoul(argv[2]));
    unsigned clients = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 50;
    double seconds = argc > 4 ? std::stod(argv[4]) : 5.0;
    unsigned threads = argc > 5 ? static_cast<unsigned>(std::stoul(argv[5])) : 4;
    auto result = runLoad(port, clients, seconds, threads);
    std::printf("roundtrips_per_s=%.0f p50_us=%.1f p99_us=%.1f clients=%u seconds=%.1f\n", result.perSecond(),
                result.percentileUs(0.50), result.percentileUs(0.99), clients, seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "serve") return serve(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "load") return load(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(benchTlsFolder(), ec);
    return 0;
}
