#include "support/standin/StandinBackend.hpp"
#include "support/standin/StandinRelay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct CommandLine {
    std::optional<std::uint16_t> backendPort;
    std::string anonKey = "standin-anon-key";
    std::optional<std::filesystem::path> stateFile;
    std::optional<std::uint16_t> relayPort;
    std::optional<std::uint16_t> reuseSeconds;
    bool help = false;
};

constexpr std::string_view kUsage =
    "usage: bexil-standin --backend-port P [--anon-key KEY] [--state FILE] [--relay-port Q]\n"
    "                     [--refresh-reuse-seconds S]\n"
    "  The stand-in backend (HTTP) and, with --relay-port, relay (plain ws) on 127.0.0.1.\n"
    "  P, Q = 0 picks a free port; the ready line names the one in use.\n"
    "  KEY is the anon key clients send (standin-anon-key); FILE keeps accounts across restarts.\n"
    "  S: how long a used refresh token still renews its session (10, as the hosted service).\n";

std::optional<std::uint16_t> portNumber(std::string_view text) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return port;
}

// Every option takes one value; each entry stores it or refuses it.
std::optional<CommandLine> parse(int argc, char** argv) {
    CommandLine line;
    const std::map<std::string_view, std::function<bool(std::string_view)>> options = {
        {"--backend-port", [&](std::string_view v) { return (line.backendPort = portNumber(v)).has_value(); }},
        {"--anon-key",
         [&](std::string_view v) {
             line.anonKey = v;
             return !v.empty();
         }},
        {"--state",
         [&](std::string_view v) {
             line.stateFile = std::filesystem::path(v);
             return !v.empty();
         }},
        {"--relay-port", [&](std::string_view v) { return (line.relayPort = portNumber(v)).has_value(); }},
        {"--refresh-reuse-seconds",
         [&](std::string_view v) { return (line.reuseSeconds = portNumber(v)).has_value(); }},
    };
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            line.help = true;
            return line;
        }
        auto option = options.find(argv[i]);
        if (option == options.end() || i + 1 >= argc || !option->second(argv[i + 1])) {
            std::cerr << "bexil-standin: bad option " << argv[i] << "\n" << kUsage;
            return std::nullopt;
        }
        ++i;
    }
    if (!line.backendPort) {
        std::cerr << kUsage;
        return std::nullopt;
    }
    return line;
}

// What a failed start says: a port another program holds is named, with
// what to do, instead of the socket layer's own text.
std::string startFailure(const std::exception& e, const char* what, std::uint16_t port) {
    auto* failure = dynamic_cast<const boost::system::system_error*>(&e);
    if (failure && failure->code() == boost::asio::error::address_in_use)
        return std::string(what) + " port " + std::to_string(port) +
               " on 127.0.0.1 is in use by another program (an earlier stand-in or scripts/run still running?): "
               "stop it, or pick another port";
    return std::string(what) + ": " + e.what();
}

}  // namespace

int main(int argc, char** argv) {
    auto line = parse(argc, argv);
    if (!line) return 2;
    if (line->help) {
        std::cout << kUsage;
        return 0;
    }

    // The signal handlers are in place before any ready line, so a SIGTERM
    // right after it still stops cleanly.
    boost::asio::io_context context;
    boost::asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });

    std::unique_ptr<bexil::testing::StandinBackend> backend;
    try {
        backend = std::make_unique<bexil::testing::StandinBackend>(
            bexil::testing::StandinBackend::Options{line->anonKey, line->stateFile});
        if (line->reuseSeconds) backend->setRefreshTokenReuseInterval(std::chrono::seconds(*line->reuseSeconds));
        backend->start(*line->backendPort);
    } catch (const std::exception& e) {
        std::cerr << "bexil-standin: " << startFailure(e, "backend", *line->backendPort) << "\n";
        return 1;
    }
    std::cout << "backend listening on 127.0.0.1:" << backend->port() << std::endl;

    std::unique_ptr<bexil::testing::StandinRelay> relay;
    if (line->relayPort) {
        try {
            relay = std::make_unique<bexil::testing::StandinRelay>(*backend);
            relay->start(*line->relayPort);
        } catch (const std::exception& e) {
            std::cerr << "bexil-standin: " << startFailure(e, "relay", *line->relayPort) << "\n";
            backend->stop();
            return 1;
        }
        std::cout << "relay listening on 127.0.0.1:" << relay->port() << std::endl;
    }

    context.run();
    if (relay) relay->stop();
    backend->stop();
    return 0;
}
