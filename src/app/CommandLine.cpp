#include "app/CommandLine.hpp"

#include <charconv>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/UrlSchemeRegistration.hpp"
#include "shared/protocol/BexilConfig.hpp"

namespace bexil {

namespace {

std::optional<std::uint16_t> parsePort(const std::string& text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "a.b.c.d", each part 0-255 without leading zeros.
bool isIPv4Literal(const std::string& text) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address_v4(text, error);
    return !error && address.to_string() == text;
}

// The value of `--name VALUE` or `--name=VALUE` at `i` (moving past it):
// nothing when the argument is another option, an empty inner value when
// the value is missing.
std::optional<std::optional<std::string>> optionValue(const std::vector<std::string>& arguments, std::size_t& i,
                                                      const std::string& name) {
    const auto& argument = arguments[i];
    if (argument == name) {
        if (i + 1 >= arguments.size()) return std::optional<std::string>();
        return std::optional<std::string>(arguments[++i]);
    }
    if (argument.starts_with(name + "=")) return std::optional<std::string>(argument.substr(name.size() + 1));
    return std::nullopt;
}

// "sign-in --email ADDRESS" and "sign-in --email=ADDRESS".
Command parseEmailCommand(const std::vector<std::string>& arguments, bool signUp) {
    const std::string name = arguments[0];
    std::optional<std::string> email;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (auto value = optionValue(arguments, i, "--email")) {
            email = *value;
        } else {
            return UsageError{name + ": unexpected argument " + arguments[i]};
        }
    }
    if (!email || email->empty()) return UsageError{name + " needs --email ADDRESS"};
    if (signUp) return SignUp{*email};
    return SignIn{*email};
}

// The options of the daemon's run: `--headless` or `--pair` asks for it
// without windows; the LAN options alone leave the choice to the display.
Command parseRun(const std::vector<std::string>& arguments) {
    RunHeadless run;
    bool headless = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--headless") {
            headless = true;
        } else if (argument == "--pair") {
            headless = true;
            run.options.pair = true;
        } else if (auto value = optionValue(arguments, i, "--lan-port")) {
            if (!*value) return UsageError{"--lan-port needs a port number"};
            auto port = parsePort(**value);
            if (!port) return UsageError{"--lan-port: not a port number: " + **value};
            run.options.lanPort = *port;
        } else if (auto value = optionValue(arguments, i, "--lan-address")) {
            if (!*value || !isIPv4Literal(**value)) return UsageError{"--lan-address needs an IPv4 address"};
            run.options.lanAddress = **value;
        } else {
            return UsageError{"unexpected argument " + argument};
        }
    }
    if (!headless) return RunApplication{run.options};
    return run;
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return RunApplication{};
    const auto& first = arguments[0];
    if (first == "--version") return ShowVersion{};
    if (first == "--help" || first == "-h" || first == "help") return ShowUsage{};
    if (first == "sign-in") return parseEmailCommand(arguments, false);
    if (first == "sign-up") return parseEmailCommand(arguments, true);
    if (first == "sign-out") {
        if (arguments.size() > 1) return UsageError{"sign-out takes no arguments"};
        return SignOut{};
    }
    if (first.starts_with("--")) return parseRun(arguments);
    // The desktop hands a URL over as the only argument.
    if (arguments.size() == 1 && first.find("://") != std::string::npos) return OpenUrl{first};
    return UsageError{"unknown command " + first};
}

std::string usageText() {
    const auto port = std::to_string(BexilConfig::lanPort());
    return "usage:\n"
           "  bexil [--lan-port PORT] [--lan-address IPV4]\n"
           "                                  the windows around the daemon where a display is open,\n"
           "                                  else the same as --headless\n"
           "  bexil --headless [--lan-port PORT] [--lan-address IPV4] [--pair]\n"
           "                                  run the daemon without windows until SIGTERM or SIGINT\n"
           "  bexil sign-in --email ADDRESS   sign in; the password is read from standard input\n"
           "  bexil sign-up --email ADDRESS   create an account; the password is read from standard input\n"
           "  bexil sign-out                  end this machine's session\n"
           "  bexil " +
           std::string(kCallbackUrlScheme) +
           "://...     finish a sign-in from a callback link\n"
           "  bexil --version\n"
           "options:\n"
           "  --lan-port PORT      the port phones on the LAN connect to (TLS WebSocket), " +
           port +
           "\n"
           "                       by default; 0 takes a free one\n"
           "  --lan-address IPV4   the address phones reach this machine at, registered with the\n"
           "                       backend; by default the address of the interface of the default route\n"
           "  --pair               without windows: print a new pairing link and connection code,\n"
           "                       which a phone signed in to the same account claims to pair\n"
           "The daemon needs a saved session: sign in first.\n";
}

}  // namespace bexil
