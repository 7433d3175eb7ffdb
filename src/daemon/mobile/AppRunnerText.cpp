#include "daemon/mobile/AppRunnerText.hpp"

#include <array>

namespace bexil::mobile {

namespace {

// UTF-8 forms of the Unicode space separators beyond the ASCII space.
constexpr std::array<std::string_view, 16> kWideSpaces = {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                          "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
                                                          "\u200A", "\u202F", "\u205F", "\u3000"};

std::size_t blankAtFront(std::string_view s) {
    if (s.empty()) return 0;
    if (s.front() == ' ' || s.front() == '\t') return 1;
    for (auto wide : kWideSpaces)
        if (s.starts_with(wide)) return wide.size();
    return 0;
}

std::size_t blankAtBack(std::string_view s) {
    if (s.empty()) return 0;
    if (s.back() == ' ' || s.back() == '\t') return 1;
    for (auto wide : kWideSpaces)
        if (s.ends_with(wide)) return wide.size();
    return 0;
}

}  // namespace

bool containsText(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool anyOf(std::string_view line, std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
        if (containsText(line, p)) return true;
    return false;
}

std::vector<std::string> outputLines(std::string_view chunk) {
    std::vector<std::string> lines;
    for (;;) {
        auto end = chunk.find('\n');
        auto piece = chunk.substr(0, end);
        while (auto n = blankAtFront(piece)) piece.remove_prefix(n);
        while (auto n = blankAtBack(piece)) piece.remove_suffix(n);
        if (!piece.empty()) lines.emplace_back(piece);
        if (end == std::string_view::npos) break;
        chunk.remove_prefix(end + 1);
    }
    return lines;
}

std::string toolHomeFolder(const HostEnvironment& host) {
    constexpr std::string_view container = "/Library/Containers/com.bexil.macos/Data";
    auto home = host.homeDirectory;
    for (auto at = home.find(container); at != std::string::npos; at = home.find(container, at))
        home.erase(at, container.size());
    if (!home.empty()) return home;
    if (auto inherited = host.variable("HOME")) return *inherited;
    return host.homeDirectory;
}

}  // namespace bexil::mobile
