#include "daemon/stream/BrowserTabs.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace bexil::stream {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string_view trimmed(std::string_view text) {
    auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = line.find("||");
        if (at == std::string_view::npos) break;
        pieces.push_back(line.substr(0, at));
        line.remove_prefix(at + 2);
    }
    pieces.push_back(line);
    return pieces;
}

std::string hostOf(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return {};
    auto host = parsed->encoded_host();
    return std::string(host.data(), host.size());
}

}  // namespace

std::optional<std::string> parseBrowserTabLine(std::string_view line) {
    auto pieces = fields(line);
    if (pieces.size() < 3) return std::nullopt;
    std::string url(trimmed(pieces[2]));
    std::string host = hostOf(url);
    std::string favicon = host.empty() ? "" : "https://www.google.com/s2/favicons?sz=32&domain=" + host;
    return std::string(pieces[0]) + "||" + std::string(pieces[1]) + "||" + url + "||" + favicon;
}

std::string browserTabLines(const std::vector<BrowserControl::Tab>& tabs) {
    std::string lines;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (i > 0) lines += '\n';
        lines += std::to_string(i + 1) + "||" + tabs[i].title + "||" + tabs[i].url;
    }
    return lines;
}

std::optional<std::int64_t> parseTabIndex(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // from_chars takes a leading "-" but not a "+".
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace bexil::stream
