// Round trip of a 1 KiB text packet phone -> relay -> Mac -> relay -> phone
// through the stand-in relay on loopback, beside the same echo over one
// direct WebSocket, so the relay's own share shows as the difference.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>

#include "shared/protocol/WSPacket.hpp"
#include "shared/util/Uuid.hpp"
#include "support/standin/StandinBackend.hpp"
#include "support/standin/StandinMachineKey.hpp"
#include "support/standin/StandinRelay.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using bexil::testing::StandinBackend;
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
        } catch (const std::exception&) {
        }
    });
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
    mac->write(net::buffer(boost::json::serialize(
        key.authFrame(session.accessToken, machineId, bexil::uuidLower(*bexil::parseUuid(session.userId)),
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
BENCHMARK(BM_DirectRoundTrip1KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
