#include "support/standin/StandinBackend.hpp"
#include "support/standin/StandinRelay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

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
};

constexpr std::string_view kUsage =
    "usage: bexil-standin --backend-port P [--anon-key KEY] [--state FILE] [--relay-port Q]\n"
    "  P, Q = 0 picks a free port; the ready line names the one in use.\n";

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
    };
    for (int i = 1; i < argc; ++i) {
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

}  // namespace

int main(int argc, char** argv) {
    auto line = parse(argc, argv);
    if (!line) return 2;

    // The signal handlers are in place before any ready line, so a SIGTERM
    // right after it still stops cleanly.
    boost::asio::io_context context;
    boost::asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });

    std::unique_ptr<bexil::testing::StandinBackend> backend;
    try {
        backend = std::make_unique<bexil::testing::StandinBackend>(
            bexil::testing::StandinBackend::Options{line->anonKey, line->stateFile});
        backend->start(*line->backendPort);
    } catch (const std::exception& e) {
        std::cerr << "bexil-standin: " << e.what() << "\n";
        return 1;
    }
    std::cout << "backend listening on 127.0.0.1:" << backend->port() << std::endl;

    std::unique_ptr<bexil::testing::StandinRelay> relay;
    if (line->relayPort) {
        try {
            relay = std::make_unique<bexil::testing::StandinRelay>(*backend);
            relay->start(*line->relayPort);
        } catch (const std::exception& e) {
            std::cerr << "bexil-standin: " << e.what() << "\n";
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
