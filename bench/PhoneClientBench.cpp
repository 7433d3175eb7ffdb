// The phone's side: a sealed 1 KiB request from the phone's own client
// (ConnectionManager) through the stand-in relay to the real daemon and back,
// and a context-store page of 10,000 chat messages decoded and merged into
// a conversation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "daemon/core/RelayClient.hpp"
#include "daemon/core/RelayClientLink.hpp"
#include "daemon/core/TLSCertificateManager.hpp"
#include "support/MemoryKeychain.hpp"
#include "shared/phone/ConnectionManager.hpp"
#include "shared/phone/services/ChatService.hpp"
#include "shared/phone/services/UltraContextSession.hpp"
#include "support/DaemonHarness.hpp"
#include "support/LoopbackHttpClient.hpp"
#include "support/ManualClock.hpp"
#include "support/StandinBackendAccess.hpp"
#include "support/TempFolder.hpp"
#include "support/standin/StandinBackend.hpp"
#include "support/standin/StandinRelay.hpp"

namespace {

namespace net = boost::asio;
using bexil::testing::DaemonHarness;
using bexil::testing::StandinBackend;
using bexil::testing::StandinBackendAccess;
using bexil::testing::StandinRelay;

// Sorts the caller's samples in place and sets three percentile counters from them. There must be
// at least one sample: with none, size() - 1 wraps around and the lookup reads past the end.
void report(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    // Takes the sample at floor(q * n), held to the last index. With 50 samples, p50 is index 25,
    // p90 is 45 and p99 is 49 (from 49.5).
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
}

// Turns a failed refresh into an empty result, so no std::exception leaves the coroutine. The
// backend is taken by value, so the coroutine's frame keeps it alive while suspended.
net::awaitable<std::optional<std::string>> refreshedToken(std::shared_ptr<StandinBackendAccess> backend) {
    try {
        co_return co_await backend->refreshSession();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Starts the daemon on its own main executor and blocks the calling thread until that is done. The
// runtime must already be running, or nothing would carry out the start and the wait would end in
// the timeout.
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
    // Rethrows here, on the benchmark's thread, whatever exception the daemon's start ended with.
    done.get();
}

// Runs the phone's executor until `done` holds; false after two seconds.
template <class Done>
bool runUntil(net::io_context& io, Done done) {
    // The condition is tested before the deadline, so one that already holds returns true without
    // running a handler.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // An io_context that ran out of work stays stopped, and run_one_for would then return at
        // once without running anything; restart clears that state.
        io.restart();
        // Runs at most one handler, so the condition is tested after each. The 10 ms limit brings
        // the loop back to the deadline when nothing arrives.
        io.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Sets up backend, relay, daemon and phone in that order, then times one request at a time. The
// daemon works on its runtime's executors, while the phone's handlers run on this thread, and only
// while its io_context is being run.
void BM_PhoneSealedRequestThroughRelay1KiB(benchmark::State& state) {
    StandinBackend backend;
    backend.start();
    StandinRelay relay(backend);
    relay.start();
    backend.createUser("bench@example.com", "bench-password");
    auto issued = backend.signIn("bench@example.com", "bench-password");
    auto access = std::make_shared<StandinBackendAccess>(backend.port(), backend.anonKey());
    access->signIn(issued.accessToken, issued.refreshToken, *bexil::parseUuid(issued.userId));

    // The daemon signs its end-to-end key with its TLS key; the phone checks it.
    bexil::testing::TempFolder tls("bexil-bench-tls");
    auto certificates = std::make_shared<bexil::TLSCertificateManager>(tls.path() / "tls", "bench-mac");
    // Declared outside the harness's callback, which fills it in, so that the teardown can release
    // it before the harness.
    std::shared_ptr<bexil::RelayClient> relayClient;
    auto h = std::make_unique<DaemonHarness>([&](bexil::DaemonServices& services, DaemonHarness& self) {
        services.backend = access;
        services.certificates = certificates;
        // The executor belongs to the harness's runtime, so it can't be set before this callback
        // has the harness at hand.
        access->setBlockingExecutor(self.runtime.blockingExecutor());
        services.lanPort = 0;
        bexil::RelayClient::Options options;
        options.relayURL = relay.url();
        // A constant in place of random numbers, so whatever the client draws from it is the same
        // in every run.
        options.random = [] { return 0.0; };
        options.refreshSession = [access] { return refreshedToken(access); };
        relayClient =
            bexil::RelayClient::create(self.runtime.actorContext().get_executor(), self.clock, std::move(options));
        services.relayClient = std::make_shared<bexil::RelayClientLink>(relayClient);
    });
    h->runtime.start();
    startDaemon(*h);
    // The machine id is read from the last login further down, so one has to be accepted first.
    if (!relay.waitForAcceptedMachineLogins(1)) throw std::runtime_error("the relay did not accept the daemon");

    // The phone in virtual time: no ping interrupts the measurement.
    net::io_context io;
    auto clock = std::make_shared<bexil::testing::ManualClock>();
    // The phone signs in on its own: a session the daemon uses proves nothing.
    auto phoneSession = backend.signIn("bench@example.com", "bench-password");
    auto machineId = relay.lastMachineLogin()->machineId;
    // Looks up the daemon's published key with the phone's own token. A status other than 200 or
    // an empty list of rows gives no key. It refers to locals of this function, which therefore
    // have to outlive the phone.
    auto publishedKey = [&]() -> net::awaitable<std::optional<bexil::Bytes>> {
        auto reply =
            bexil::testing::LoopbackHttpClient(backend.port())
                .send("GET", "/rest/v1/machine_tokens?select=public_key&machine_id=eq." + machineId,
                      {{"apikey", backend.anonKey()}, {"Authorization", "Bearer " + phoneSession.accessToken}});
        if (reply.status != 200) co_return std::nullopt;
        auto rows = reply.json();
        if (!rows.is_array() || rows.as_array().empty()) co_return std::nullopt;
        co_return bexil::phone::decodePublishedMachineKey(rows.as_array()[0].as_object().at("public_key").as_string());
    };
    auto phone = bexil::phone::ConnectionManager::create(
        {io.get_executor(), clock, std::make_shared<bexil::MemoryKeychain>(), relay.url(), nullptr, publishedKey});
    // A phone that scanned the pairing the daemon showed.
    std::promise<void> noted;
    // The pairing is noted on the daemon's main executor, where its start ran too. Waiting for the
    // promise makes sure the daemon knows the token before the phone uses it.
    net::post(h->runtime.mainExecutor(), [&] {
        h->daemon->notePairingCreated("bench-pairing", "");
        noted.set_value();
    });
    noted.get_future().wait();
    phone->usePairingToken("bench-pairing");
    phone->connect(std::nullopt, 8642, phoneSession.accessToken);
    // Each call waits up to two seconds, so the phone has about ten seconds in all to become
    // ready, and the loop ends as soon as it is.
    for (int i = 0; i < 5 && !phone->isReady(); ++i) runUntil(io, [&] { return phone->isReady(); });
    if (!phone->isReady())
        throw std::runtime_error("the phone's session is not set: " + phone->errorMessage.value_or("no answer"));

    std::optional<std::string> answered;
    // Keeps the id of the latest packet only. That is enough because runUntil compares it after
    // every single handler; packets with other ids just don't match.
    phone->addPacketListener("bench", [&](const bexil::WSPacket& packet) { answered = packet.id(); });
    // The 904 bytes of padding leave 120 of the 1,024 for the rest of the packet. The
    // request_bytes counter reports the encoded size it really comes to.
    auto request = [] {
        return bexil::WSPacket(bexil::WSAction::ultracontextStatus,
                               bexil::WSPacket::Payload{{"pad", std::string(1024 - 120, 'a')}});
    };
    // One request goes through before the samples begin, so costs that only the first one has stay
    // out of the percentiles.
    auto warmUp = request();
    phone->send(warmUp);
    runUntil(io, [&] { return answered == warmUp.id(); });

    std::vector<double> micros;
    for (auto _ : state) {
        // Built before the clock is read, so the sample covers sending, the way through the relay
        // and back, and the phone's handling of the answer.
        auto packet = request();
        auto start = std::chrono::steady_clock::now();
        phone->send(packet);
        if (!runUntil(io, [&] { return answered == packet.id(); })) {
            // Leaves the loop after the first request without an answer within two seconds; the
            // samples taken up to then are still summed up below.
            state.SkipWithError("no answer");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // Without this check a failure on the very first request would call report with no samples.
    if (!micros.empty()) report(state, micros);
    state.counters["request_bytes"] = double(request().encode().size());

    // The phone goes first, while its io_context, the relay and the daemon still exist. The short
    // run lets handlers left by the disconnect finish before the phone is released.
    phone->disconnect();
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    phone.reset();
    // The runtime stops before the objects that use it go. The relay client runs on the harness's
    // executor and was given its clock, so this reference is dropped before the harness, and the
    // relay it connects to stops last.
    h->runtime.stop();
    relayClient.reset();
    h.reset();
    relay.stop();
}

// The answer of "get" for a session of 10,000 messages.
std::string pageOf(std::size_t count) {
    boost::json::array messages;
    // Roles alternate, beginning with the user: index 0 is "user", index 1 is "assistant" with the
    // content "message 1 " and 60 x's.
    for (std::size_t i = 0; i < count; ++i)
        messages.push_back(boost::json::object{{"role", i % 2 ? "assistant" : "user"},
                                               {"content", "message " + std::to_string(i) + " " + std::string(60, 'x')},
                                               {"index", i}});
    return boost::json::serialize(boost::json::object{{"id", "bench-session"},
                                                      {"messages", std::move(messages)},
                                                      {"total", count},
                                                      {"has_image", false},
                                                      {"updated_at", "2026-12-15T10:00:00Z"}});
}

void BM_ChatDecodeAndMerge10k(benchmark::State& state) {
    // Serialized once outside the loop; the parsing of this text is part of each iteration.
    auto body = pageOf(10'000);
    bexil::SystemClock clock;
    // The conversation the page goes in front of: what streamed in since.
    auto recent = bexil::phone::ChatService::convert({{"assistant", "newest", std::nullopt}}, "tab", clock.wallNow());
    std::size_t merged = 0;
    for (auto _ : state) {
        // Timed from the raw text: parsing the JSON, reading the page from it, converting its
        // messages and joining them with the recent ones.
        auto page = bexil::phone::UltraContextSession::fromJson(boost::json::parse(body));
        auto conversation = bexil::phone::ChatService::convert(page.messages, "tab", clock.wallNow());
        // The older page stays in front and the recent messages follow, which keeps the
        // conversation in order. They are copied, as each iteration needs them again.
        conversation.insert(conversation.end(), recent.begin(), recent.end());
        merged = conversation.size();
        benchmark::DoNotOptimize(conversation.data());
    }
    // The size of the last merged conversation, recent messages included, so it is the page's
    // messages plus those.
    state.counters["messages"] = double(merged);
    state.counters["page_bytes"] = double(body.size());
}

}  // namespace

// Measured by wall clock, since much of a round trip is spent on other threads while this one
// waits; its own CPU time would leave that out.
BENCHMARK(BM_PhoneSealedRequestThroughRelay1KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatDecodeAndMerge10k)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
