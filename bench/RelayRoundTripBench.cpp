// Round trip of a 1 KiB text packet phone -> relay -> Mac -> relay -> phone
// through the stand-in relay on loopback, beside the same echo over one
// direct WebSocket, so the relay's own share shows as the difference. The
// sealed variant puts the real daemon behind the relay: its relay client
// signed in with the machine key, the session set up by "e2e:key_exchange",
// and a sealed 1 KiB "ping" answered with a sealed "pong". Beside its round
// trip it reports the daemon's own share: the CPU time of the daemon's
// threads per round trip, sealed and, through the same daemon before its
// session exists, plain (a "ping" answered with a plain "pong").

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <set>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>

#include "shared/crypto/E2ECrypto.hpp"
#include "daemon/core/MessageRateWindow.hpp"
#include "daemon/core/RelayClient.hpp"
#include "daemon/core/RelayClientLink.hpp"
#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Uuid.hpp"
#include "support/DaemonHarness.hpp"
#include "support/StandinBackendAccess.hpp"
#include "support/standin/StandinBackend.hpp"
#include "support/standin/StandinMachineKey.hpp"
#include "support/standin/StandinRelay.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using bexil::testing::DaemonHarness;
using bexil::testing::StandinBackend;
using bexil::testing::StandinBackendAccess;
using bexil::testing::StandinMachineKey;
using bexil::testing::StandinRelay;
using Socket = websocket::stream<tcp::socket>;

std::string requestText() {
    return bexil::WSPacket(bexil::WSAction::terminalInput,
                           bexil::WSPacket::Payload{{"terminalId", "T1"}, {"data", std::string(900, 'a')}})
        .encode();
}

std::unique_ptr<Socket> open(net::io_context& io, std::uint16_t port, const std::string& target) {
    auto ws = std::make_unique<Socket>(io);
    ws->next_layer().connect({net::ip::address_v4::loopback(), port});
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->handshake("127.0.0.1:" + std::to_string(port), target);
    return ws;
}

std::string readText(Socket& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
}

// Reads and sends back every message until the socket closes.
std::thread echo(Socket& ws) {
    return std::thread([&ws] {
        try {
            beast::flat_buffer buffer;
            for (;;) {
                buffer.clear();
                ws.read(buffer);
                ws.text(ws.got_text());
                ws.write(buffer.data());
            }
        } catch (const std::exception&) {}
    });
}

// The threads of this process now.
std::set<int> threadIds() {
    std::set<int> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (auto* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
        ::closedir(dir);
    }
    return ids;
}

// Nanoseconds the threads have run on a CPU, from the scheduler's own
// count (clock ticks are far too coarse for a round trip).
std::uint64_t cpuNanos(const std::set<int>& threads) {
    std::uint64_t total = 0;
    for (int id : threads) {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
        std::uint64_t ran = 0;
        if (in >> ran) total += ran;
    }
    return total;
}

void report(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
}

void roundTrips(benchmark::State& state, Socket& phone) {
    auto request = requestText();
    phone.text(true);
    std::vector<double> micros;
    beast::flat_buffer buffer;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        phone.write(net::buffer(request));
        buffer.clear();
        phone.read(buffer);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (buffer.size() != request.size()) state.SkipWithError("the echo differs");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(request.size()) * 2);
    report(state, micros);
}

void BM_RelayRoundTrip1KiB(benchmark::State& state) {
    StandinBackend backend;
    backend.start();
    StandinRelay relay(backend);
    relay.start();

    backend.createUser("bench@example.com", "bench-password");
    auto session = backend.signIn("bench@example.com", "bench-password");
    auto machineId = bexil::uuidLower(bexil::randomUuid());
    StandinMachineKey key;
    backend.insertRow("machines", {{"id", machineId}, {"user_id", session.userId}, {"hostname", "bench-mac"}});
    backend.insertRow("machine_tokens",
                      {{"machine_id", machineId}, {"user_id", session.userId}, {"public_key", key.publicKeyHexText()}});

    net::io_context io;
    auto mac = open(io, relay.port(), "/ws");
    mac->write(net::buffer(boost::json::serialize(key.authFrame(session.accessToken, machineId,
                                                                bexil::uuidLower(*bexil::parseUuid(session.userId)),
                                                                StandinMachineKey::nowMs()))));
    if (bexil::WSPacket::decode(readText(*mac)).action() != bexil::WSAction::pong)
        throw std::runtime_error("the relay did not accept the Mac");
    readText(*mac);  // relay:no_clients

    auto phone = open(io, relay.port(), "/ws");
    phone->write(net::buffer(boost::json::serialize(
        boost::json::object{{"action", "auth"}, {"token", session.accessToken}, {"role", "client"}})));
    if (bexil::WSPacket::decode(readText(*phone)).action() != bexil::WSAction::relayMachineOnline)
        throw std::runtime_error("the phone was not paired");

    auto echoing = echo(*mac);
    roundTrips(state, *phone);
    phone->next_layer().close();
    relay.stop();  // drops the Mac, which ends its echo
    echoing.join();
}

net::awaitable<std::optional<std::string>> refreshedToken(std::shared_ptr<StandinBackendAccess> backend) {
    try {
        co_return co_await backend->refreshSession();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Runs the daemon's start on its own (running) main actor and waits for it.
void startDaemon(DaemonHarness& h) {
    std::promise<void> started;
    auto done = started.get_future();
    net::co_spawn(h.runtime.mainExecutor(), h.daemon->start(), [&started](std::exception_ptr failure) {
        if (failure)
            started.set_exception(failure);
        else
            started.set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("the daemon did not start");
    done.get();
}

// The phone's half of the envelope: the packet sealed with its session key.
std::string sealedText(const bexil::E2ECrypto& session, const bexil::WSPacket& packet) {
    return DaemonHarness::seal(session, packet).encode();
}

// Reads until the sealed answer to `requestId` arrives; counts what came
// before it.
bexil::WSPacket awaitAnswer(Socket& phone, beast::flat_buffer& buffer, const bexil::E2ECrypto& session,
                            const std::string& requestId, std::size_t& others) {
    for (;;) {
        buffer.clear();
        phone.read(buffer);
        auto envelope = bexil::WSPacket::decode(beast::buffers_to_string(buffer.data()));
        if (envelope.action() == bexil::WSAction::e2eEncrypted) {
            auto inner = DaemonHarness::open(session, envelope);
            if (inner.id() == requestId) return inner;
        }
        ++others;
    }
}

// A ping whose payload pads the plain packet to one KiB; the daemon answers
// any ping with a bare "pong" of the same id.
bexil::WSPacket paddedPing(std::size_t padding) {
    return bexil::WSPacket(bexil::WSAction::ping, bexil::WSPacket::Payload{{"data", std::string(padding, 'a')}});
}

void BM_SealedRelayRoundTrip1KiB(benchmark::State& state) {
    StandinBackend backend;
    backend.start();
    StandinRelay relay(backend);
    relay.start();

    backend.createUser("bench@example.com", "bench-password");
    auto issued = backend.signIn("bench@example.com", "bench-password");
    auto access = std::make_shared<StandinBackendAccess>(backend.port(), backend.anonKey());
    access->signIn(issued.accessToken, issued.refreshToken, *bexil::parseUuid(issued.userId));

    // Every thread made from here on is the daemon's.
    const auto before = threadIds();
    std::shared_ptr<bexil::RelayClient> relayClient;
    auto h = std::make_unique<DaemonHarness>([&](bexil::DaemonServices& services, DaemonHarness& self) {
        services.backend = access;
        access->setBlockingExecutor(self.runtime.blockingExecutor());
        services.lanPort = 0;
        bexil::RelayClient::Options options;
        options.relayURL = relay.url();
        options.random = [] { return 0.0; };
        options.refreshSession = [access] { return refreshedToken(access); };
        // Arg 0: the relay client on the actor pool, a thread apart from the
        // dispatcher; 1: on the main actor's thread, as the program runs it,
        // which saves the two wake-ups of a round trip.
        net::any_io_executor executor = self.runtime.actorContext().get_executor();
        if (state.range(0)) executor = self.runtime.mainExecutor();
        relayClient = bexil::RelayClient::create(executor, self.clock, std::move(options));
        services.relayClient = std::make_shared<bexil::RelayClientLink>(relayClient);
    });
    // The main actor and the actor pool on their own threads, as in the
    // program; the clock stays virtual, so no heartbeat or ping interrupts.
    h->runtime.start();
    startDaemon(*h);
    if (!relay.waitForAcceptedMachineLogins(1)) throw std::runtime_error("the relay did not accept the daemon");

    // The phone signs in on its own: a session the daemon uses proves nothing.
    auto phoneSession = backend.signIn("bench@example.com", "bench-password");
    net::io_context io;
    auto phone = open(io, relay.port(), "/ws");
    phone->write(net::buffer(boost::json::serialize(
        boost::json::object{{"action", "auth"}, {"token", phoneSession.accessToken}, {"role", "client"}})));
    if (bexil::WSPacket::decode(readText(*phone)).action() != bexil::WSAction::relayMachineOnline)
        throw std::runtime_error("the phone was not paired");

    std::set<int> daemonThreads;
    for (int id : threadIds())
        if (!before.contains(id)) daemonThreads.insert(id);

    // The daemon advances its rate window's virtual second, untimed, before
    // the budget of packets a second from the relay ends.
    std::int64_t inWindow = bexil::MessageRateWindow::kClientLimit;
    auto keepWithinRate = [&] {
        if (++inWindow > bexil::MessageRateWindow::kClientLimit / 2) {
            h->clock.advance(bexil::MessageRateWindow::kLength);
            inWindow = 1;
        }
    };
    auto padding = 1024 - paddedPing(0).encode().size();
    beast::flat_buffer buffer;

    // Plain first, while no session exists: the same packet, the same daemon.
    constexpr int kPlainTrips = 2000;
    std::vector<double> plainMicros;
    std::uint64_t plainCpu = 0;
    for (int i = 0; i < kPlainTrips; ++i) {
        keepWithinRate();
        auto ping = paddedPing(padding);
        auto text = ping.encode();
        auto cpu = cpuNanos(daemonThreads);
        auto start = std::chrono::steady_clock::now();
        phone->write(net::buffer(text));
        for (;;) {
            auto answer = bexil::WSPacket::decode(readText(*phone));
            if (answer.id() == ping.id()) {
                if (answer.action() != bexil::WSAction::pong)
                    throw std::runtime_error("the plain answer is not a pong");
                break;
            }
        }
        plainMicros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        plainCpu += cpuNanos(daemonThreads) - cpu;
    }
    std::sort(plainMicros.begin(), plainMicros.end());

    bexil::E2ECrypto session;
    bexil::WSPacket exchange(bexil::WSAction::e2eKeyExchange,
                             bexil::WSPacket::Payload{{"e2ePublicKey", session.publicKeyBase64()}});
    phone->write(net::buffer(exchange.encode()));
    std::string daemonKey;
    for (;;) {
        auto answer = bexil::WSPacket::decode(readText(*phone));
        if (answer.action() != bexil::WSAction::e2eKeyExchangeResponse || answer.id() != exchange.id()) continue;
        auto key = answer.value("e2ePublicKey");
        if (!key || !session.deriveSharedSecret(*key)) throw std::runtime_error("the daemon's key does not derive");
        daemonKey = std::string(*key);
        break;
    }

    // The phone's proof by a pairing the daemon showed comes first; the
    // daemon's proof and the greeting after it arrive before the first answer.
    std::promise<void> noted;
    net::post(h->runtime.mainExecutor(), [&] {
        h->daemon->notePairingCreated("bench-pairing", "");
        noted.set_value();
    });
    noted.get_future().wait();
    phone->write(net::buffer(
        DaemonHarness::relayProof(session, daemonKey, bexil::asBytes("bench-pairing"), phoneSession.accessToken)
            .encode()));
    std::size_t others = 0;
    auto first = paddedPing(padding);
    phone->write(net::buffer(sealedText(session, first)));
    awaitAnswer(*phone, buffer, session, first.id(), others);
    others = 0;

    std::vector<double> micros;
    auto requestBytes = first.encode().size();
    auto envelopeBytes = sealedText(session, first).size();
    std::uint64_t sealedCpu = 0;
    for (auto _ : state) {
        keepWithinRate();
        auto cpu = cpuNanos(daemonThreads);
        auto start = std::chrono::steady_clock::now();
        auto ping = paddedPing(padding);
        auto sealed = sealedText(session, ping);
        phone->write(net::buffer(sealed));
        auto pong = awaitAnswer(*phone, buffer, session, ping.id(), others);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        sealedCpu += cpuNanos(daemonThreads) - cpu;
        if (pong.action() != bexil::WSAction::pong) state.SkipWithError("the answer is not a pong");
    }
    report(state, micros);
    // Reading the counts costs the daemon nothing: the benchmark's thread
    // reads them, outside the daemon's.
    state.counters["daemon_cpu_us_sealed"] =
        double(sealedCpu) / 1e3 / double(std::max<std::int64_t>(1, state.iterations()));
    state.counters["daemon_cpu_us_plain"] = double(plainCpu) / 1e3 / kPlainTrips;
    state.counters["plain_p50_us"] = plainMicros[plainMicros.size() / 2];
    state.counters["daemon_threads"] = double(daemonThreads.size());
    state.counters["request_bytes"] = double(requestBytes);
    state.counters["envelope_bytes"] = double(envelopeBytes);
    state.counters["other_packets"] = double(others);

    phone->next_layer().close();
    // The daemon's threads end before its objects do; the relay client's
    // socket belongs to the harness's contexts.
    h->runtime.stop();
    relayClient.reset();
    h.reset();
    relay.stop();
}

void BM_DirectRoundTrip1KiB(benchmark::State& state) {
    net::io_context io;
    tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
    Socket server(io);
    std::thread accepting([&] {
        acceptor.accept(server.next_layer());
        server.next_layer().set_option(tcp::no_delay(true));
        server.accept();
    });
    auto phone = open(io, acceptor.local_endpoint().port(), "/ws");
    accepting.join();

    auto echoing = echo(server);
    roundTrips(state, *phone);
    phone->next_layer().close();  // the echo ends at the end of its stream
    echoing.join();
}

}  // namespace

BENCHMARK(BM_RelayRoundTrip1KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealedRelayRoundTrip1KiB)
    ->ArgName("relayOnMainThread")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectRoundTrip1KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
