#include "daemon/terminal/DevServerPorts.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

namespace bexil::terminal {

std::optional<int> extractPort(std::string_view text) {
    static const RE2 patterns[] = {RE2(R"((?i)localhost:(\d{4,5}))"),  RE2(R"((?i)127\.0\.0\.1:(\d{4,5}))"),
                                   RE2(R"((?i)0\.0\.0\.0:(\d{4,5}))"), RE2(R"((?i)\[::\]:(\d{4,5}))"),
                                   RE2(R"((?i)port\s+(\d{4,5}))"),     RE2(R"((?i):(\d{4,5}))")};
    for (const auto& pattern : patterns) {
        re2::StringPiece input(text.data(), text.size());
        std::string group, last;
        bool found = false;
        while (RE2::FindAndConsume(&input, pattern, &group)) {
            last = group;
            found = true;
        }
        if (!found) continue;
        int port = 0;
        auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), port);
        if (ec == std::errc() && end == last.data() + last.size() && port >= 1024 && port <= 65534) return port;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> expectedPort(const std::optional<std::string>& streamUrl) {
    if (!streamUrl) return std::nullopt;
    auto parsed = boost::urls::parse_uri(*streamUrl);
    if (!parsed) return std::nullopt;
    if (parsed->has_port()) {
        auto text = parsed->port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }
    if (parsed->scheme() == "https") return 443;
    return 80;
}

}  // namespace bexil::terminal
